// The one account of the local provider. The provider filters these claims down to the scopes
// and claims granted to the client before they reach a token or the userinfo answer.

export const TEST_USER = Object.freeze({
  sub: 'tarvo-test-user',
  name: '测试用户',
  preferred_username: 'tester',
  email: 'tester@tarvoid.test',
  groups: Object.freeze(['demo', 'developers']),
});

// Claims each scope releases; "openid" releases sub only.
export const SCOPE_CLAIMS = {
  openid: ['sub'],
  profile: ['name', 'preferred_username'],
  email: ['email'],
  groups: ['groups'],
};

export async function findAccount(ctx, sub) {
  if (sub !== TEST_USER.sub) return undefined;
  return {
    accountId: sub,
    async claims() {
      return { ...TEST_USER, groups: [...TEST_USER.groups] };
    },
  };
}
