// The passkey page's script. It runs the WebAuthn ceremony with @simplewebauthn/browser (loaded
// before it as window.SimpleWebAuthnBrowser), puts the result into the form's hidden "response"
// field and submits the form; the provider verifies it. Errors of the browser side are shown in
// #passkey-status, the provider's own ones come back as the page.
'use strict';

(() => {
  const { startAuthentication, startRegistration, browserSupportsWebAuthn } = window.SimpleWebAuthnBrowser;
  const options = JSON.parse(document.getElementById('passkey-options').textContent);
  const status = document.getElementById('passkey-status');
  const loginForm = document.getElementById('passkey-login');
  const registerForm = document.getElementById('passkey-register');
  const buttons = () => document.querySelectorAll('button');

  // The message replaces the page's own notice ("no passkey registered yet"), if any.
  function show(message) {
    const notice = document.getElementById('passkey-none');
    if (notice) notice.hidden = true;
    status.textContent = message;
    status.hidden = false;
  }

  function setBusy(busy) {
    for (const button of buttons()) button.disabled = busy;
    if (busy) status.hidden = true;
  }

  function explain(err, registering) {
    switch (err?.name) {
      case 'NotAllowedError':
        return registering
          ? '没有完成通行密钥注册：操作已取消或超时。'
          : '没有完成通行密钥验证：操作已取消或超时，或者这台设备上没有本服务的通行密钥。如果还没有注册，请先点击“注册通行密钥”。';
      case 'InvalidStateError':
        return '这个验证器上已经有测试用户的通行密钥，可以直接用它登录。';
      case 'SecurityError':
        return '浏览器拒绝了通行密钥操作：请通过 https://localhost 打开这个页面。';
      case 'NotSupportedError':
        return '这个浏览器或验证器不支持所需的通行密钥类型。';
      default:
        return `通行密钥操作失败：${err?.message ?? err}`;
    }
  }

  async function run(form, ceremony, registering) {
    if (!browserSupportsWebAuthn()) {
      show('这个浏览器不支持通行密钥（WebAuthn）。');
      return;
    }
    setBusy(true);
    try {
      form.elements.response.value = JSON.stringify(await ceremony());
      form.submit();
    } catch (err) {
      setBusy(false);
      show(explain(err, registering));
    }
  }

  loginForm.addEventListener('submit', (event) => {
    event.preventDefault();
    if (options.registered === 0) {
      show('还没有注册通行密钥，无法登录。请先点击“注册通行密钥”，注册后再登录。');
      registerForm.querySelector('button').focus();
      return;
    }
    run(loginForm, () => startAuthentication({ optionsJSON: options.authentication }), false);
  });

  registerForm.addEventListener('submit', (event) => {
    event.preventDefault();
    run(registerForm, () => startRegistration({ optionsJSON: options.registration }), true);
  });

  // A page restored from the back-forward cache comes back usable.
  window.addEventListener('pageshow', () => setBusy(false));
})();
