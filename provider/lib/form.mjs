// Reading application/x-www-form-urlencoded bodies the way the provider's own endpoints (token,
// authorization, logout confirmation) read them: at most 56 KiB, decoded with the charset of the
// Content-Type (UTF-8 without one), then node:querystring rules ("+" is a space, %XX escapes,
// malformed escapes kept as they are).
import * as querystring from 'node:querystring';

const LIMIT = 56 * 1024;

export class FormError extends Error {
  constructor(message, status = 400) {
    super(message);
    this.status = status;
  }
}

export async function readFormBody(ctx) {
  if (!ctx.is('application/x-www-form-urlencoded')) {
    throw new FormError('expected an application/x-www-form-urlencoded body', 415);
  }
  const length = ctx.request.length;
  if (length !== undefined && length > LIMIT) throw new FormError('request entity too large', 413);

  const chunks = [];
  let received = 0;
  for await (const chunk of ctx.req) {
    received += chunk.length;
    if (received > LIMIT) throw new FormError('request entity too large', 413);
    chunks.push(chunk);
  }
  if (length !== undefined && received !== length) {
    throw new FormError('request size did not match content length');
  }

  const body = Buffer.concat(chunks, received);
  const charset = ctx.request.charset;
  if (!charset) return body.toString();
  try {
    return new TextDecoder(charset).decode(body);
  } catch {
    throw new FormError(`unsupported charset ${charset}`);
  }
}

// The pairs of a form body in the order they were sent. Each pair is decoded on its own by
// querystring.parse, so a value comes out exactly as the token endpoint would see it.
export function formPairs(text) {
  const pairs = [];
  for (const piece of text.split('&')) {
    if (piece === '') continue;
    for (const [name, value] of Object.entries(querystring.parse(piece))) {
      pairs.push([name, value]);
    }
  }
  return pairs;
}

// The form as an object of single values; a name sent twice is an error, as at the token endpoint.
export async function readForm(ctx) {
  const form = Object.create(null);
  for (const [name, value] of formPairs(await readFormBody(ctx))) {
    if (name in form) throw new FormError(`"${name}" was sent more than once`);
    form[name] = value;
  }
  return form;
}
