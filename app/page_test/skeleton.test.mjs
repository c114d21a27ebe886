// The page's skeleton and view protocol: the start, the order of views, text only, the
// confirmation, the page-wide keys, the window buttons and the policy.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {checkPage, fixture, withPage} from './harness.mjs';

test('the start listens, asks for the view, and shows the window last', async () => {
  await withPage({view: fixture('signed_out')}, async ({host, page}) => {
    assert.deepEqual(host.names(), ['shell:listen', 'view', 'shown']);
    assert.deepEqual(host.calls[0].args, {event: 'view'});
    assert.equal(await page.getAttribute('#win', 'data-screen'), 'login');
  });
});

test('the skeleton passes the page check', async () => {
  await withPage({view: fixture('login_form')}, async (session) => {
    await checkPage(session, 'skeleton-login');
  });
});
