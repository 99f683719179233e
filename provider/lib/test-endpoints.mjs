// Endpoints for the client's tests, mounted only with --test-endpoints:
//
//   POST /test/echo-form     a form body, read as the token endpoint reads it, back as
//                            {"pairs": [[name, value], ...]} in body order
//   GET  /test/stats         {"tcpConnections", "tlsHandshakes", "tlsResumed", "requests"}
//                            counted since start or the last reset
//   POST /test/stats/reset   sets them all to 0, answers 204
import { FormError, formPairs, readFormBody } from './form.mjs';

export function createStats() {
  const stats = { tcpConnections: 0, tlsHandshakes: 0, tlsResumed: 0, requests: 0 };
  return {
    stats,
    reset() {
      for (const key of Object.keys(stats)) stats[key] = 0;
    },
    // Counts what a node:https server accepts: "connection" for every TCP connection (also those
    // handed over from another listener), "secureConnection" for every finished TLS handshake.
    watch(server) {
      server.on('connection', () => { stats.tcpConnections += 1; });
      server.on('secureConnection', (socket) => {
        stats.tlsHandshakes += 1;
        if (socket.isSessionReused()) stats.tlsResumed += 1;
      });
      server.on('request', () => { stats.requests += 1; });
    },
  };
}

function json(ctx, status, body) {
  ctx.status = status;
  ctx.set('Cache-Control', 'no-store');
  ctx.body = body;
}

export function testEndpoints(counter) {
  return async function testRoutes(ctx, next) {
    if (!ctx.path.startsWith('/test/')) return next();

    const route = `${ctx.method} ${ctx.path}`;
    if (route === 'POST /test/echo-form') {
      try {
        json(ctx, 200, { pairs: formPairs(await readFormBody(ctx)) });
      } catch (err) {
        if (!(err instanceof FormError)) throw err;
        json(ctx, err.status, { error: 'invalid_request', error_description: err.message });
      }
    } else if (route === 'GET /test/stats') {
      json(ctx, 200, { ...counter.stats });
    } else if (route === 'POST /test/stats/reset') {
      counter.reset();
      ctx.status = 204;
    } else {
      json(ctx, 404, { error: 'not_found' });
    }
  };
}
