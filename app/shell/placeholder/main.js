// The placeholder front-end: each account's folders and the first page of all inboxes, read
// through the program's own IPC.
const bridge = window.morvaneBridge;
const status = document.getElementById('status');
const el = (tag, text, cls) => {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
};
const describe = (err) => (typeof err === 'string' ? err : (err && err.message) || JSON.stringify(err));

async function showAccounts() {
  const box = document.getElementById('accounts');
  const accounts = await bridge.invoke('account_list');
  for (const account of accounts) {
    box.append(el('h2', account.display_name || account.email));
    const list = el('ul');
    box.append(list);
    const folders = await bridge.invoke('folders_list', { account_id: account.id });
    for (const folder of folders) {
      const unread = folder.unread ? ` (${folder.unread})` : '';
      list.append(el('li', `${folder.name}${unread}`));
    }
  }
}

async function showInbox() {
  const page = await bridge.invoke('unified_page', {
    req: { view: 'all_inboxes', sort: { field: 'date', dir: 'desc' }, offset: 0, limit: 50 },
  });
  const rows = document.getElementById('rows');
  for (const m of page.items) {
    const from = m.from ? (m.from.name || m.from.email) : '';
    const tr = el('tr', undefined, m.read === false || m.is_read === false ? 'unread' : undefined);
    tr.append(el('td', from), el('td', m.subject || '(no subject)'),
              el('td', m.date ? new Date(m.date).toLocaleString() : ''));
    rows.append(tr);
  }
  status.textContent = `${page.items.length} of ${page.total} messages`;
  document.body.dataset.firstPage = 'rendered';
}

async function start() {
  if (!bridge) {
    status.textContent = 'Not running inside Morvane: the program bridge is absent.';
    return;
  }
  try {
    await showAccounts();
    await showInbox();
  } catch (err) {
    const text = describe(err);
    status.textContent = text.endsWith('not found') ? `Commands not available yet (${text}).` : `Error: ${text}`;
    document.body.dataset.firstPage = 'failed';
  }
}

start();
