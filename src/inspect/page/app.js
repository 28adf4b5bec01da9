// The inspector page: lists the requests that came through the tunnel as they
// happen, shows one in detail and replays it, as it was or edited.
//
// Everything the API returns comes from visitors (paths, headers, bodies) and
// is shown as text only: the DOM is built with createElement and
// textContent, never from markup. The page's Content-Security-Policy allows
// no inline script or style, so looks change through classes alone.
'use strict';

(() => {
  // The server keeps at most this many rows per answer.
  const LIST_LIMIT = 500;
  const SEARCH_DELAY_MS = 200;
  // Live events while a text search is active: the server decides what
  // matches (it searches bodies), so the list is fetched again, at most this
  // often.
  const REFETCH_DELAY_MS = 300;
  // Moving through the list with the keyboard loads details once it rests.
  const DETAIL_DELAY_MS = 120;
  const INFO_MS = 4000;
  // JSON bodies larger than this are indented but not coloured.
  const HIGHLIGHT_MAX = 200000;

  const STATES = new Set(['online', 'connecting', 'reconnecting']);
  const OUTCOME_LABEL = {
    local_failure: 'failed',
    aborted: 'aborted',
    reset: 'reset',
    cancelled: 'cancelled',
    open: 'open',
    closed: 'closed',
  };

  const $ = (id) => document.getElementById(id);

  const state = {
    rows: new Map(),  // id -> SUMMARY of the listed records
    rowEls: new Map(),  // id -> its <tr>
    selected: null,  // id of the selected record
    detail: null,  // the selected record as last fetched
    detailJson: '',  // ... as text, to skip redrawing what did not change
    reveal: false,
    filters: {q: '', method: '', status: ''},
    status: null,
    listSeq: 0,  // numbers list fetches: a late answer never replaces a newer one
    listLoading: false,
    buffered: [],  // events that arrived while a list fetch was out
    detailSeq: 0,
    editor: null,  // {id, form} while the edit form is open
    // Keys of the folded detail sections. The headers sent to the local
    // server mostly repeat the visitor's, so they start folded.
    collapsed: new Set(['fwd-headers']),
    timers: {},
  };

  // --- DOM helpers ------------------------------------------------------------

  // el('td', {class: 'x', title: 't'}, 'text', node, ...): attributes are set
  // as text; children are nodes or strings (added as text nodes).
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') node.className = v;
        else node.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children) {
      if (c === null || c === undefined || c === false) continue;
      node.append(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return node;
  }

  function debounce(name, ms, fn) {
    clearTimeout(state.timers[name]);
    state.timers[name] = setTimeout(fn, ms);
  }

  // --- formatting -------------------------------------------------------------

  const pad = (n, w = 2) => String(n).padStart(w, '0');

  function clock(iso, withMs) {
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return String(iso ?? '');
    const s = `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
    return withMs ? `${s}.${pad(d.getMilliseconds(), 3)}` : s;
  }

  function duration(ms) {
    if (ms === null || ms === undefined) return '';
    if (ms < 1000) return `${ms} ms`;
    return `${(ms / 1000).toFixed(ms < 10000 ? 2 : 1)} s`;
  }

  function bytes(n) {
    if (n === null || n === undefined) return '';
    if (n < 1024) return `${n} B`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
    return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  }

  function plural(n, word) {
    return `${n} ${word}${n === 1 ? '' : 's'}`;
  }

  function statusClass(s) {
    if (s.outcome === 'pending') return 'pending';
    if (typeof s.status === 'number' && s.status >= 100 && s.status < 600) {
      return `s${Math.floor(s.status / 100)}xx`;
    }
    return 'failed';
  }

  // The status cell: the code, or what became of a record without one, and
  // for a record that did not simply end with its answer, how it ended.
  function statusText(s) {
    if (s.outcome === 'pending') return 'pending';
    const label = s.outcome === 'answered' ? '' : OUTCOME_LABEL[s.outcome] || String(s.outcome ?? '');
    if (typeof s.status !== 'number') return label;
    return label ? `${s.status} · ${label}` : String(s.status);
  }

  function headerValue(headers, name) {
    if (!Array.isArray(headers)) return '';
    const want = name.toLowerCase();
    for (const h of headers) {
      if (Array.isArray(h) && String(h[0]).toLowerCase() === want) return String(h[1] ?? '');
    }
    return '';
  }

  // --- messages ---------------------------------------------------------------

  function showMessage(text, kind) {
    const box = $('message');
    $('message-text').textContent = text;
    box.className = `message message-${kind}`;
    box.hidden = false;
    clearTimeout(state.timers.message);
    if (kind === 'info') state.timers.message = setTimeout(hideMessage, INFO_MS);
  }

  const showError = (text) => showMessage(text, 'error');
  const showInfo = (text) => showMessage(text, 'info');

  function hideMessage() {
    $('message').hidden = true;
  }

  // --- API ----------------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  // One call to the inspector's API. Changing calls carry a JSON content
  // type, which the server requires of them. Resolves to the parsed answer
  // (null when it has no body); rejects with an ApiError that holds the
  // HTTP status (0 when no answer came) and the server's error text.
  async function api(method, path, body) {
    const init = {method, headers: {Accept: 'application/json'}, cache: 'no-store'};
    if (method !== 'GET') {
      init.headers['Content-Type'] = 'application/json';
      if (body !== undefined) init.body = JSON.stringify(body);
    }
    let res;
    let text;
    try {
      res = await fetch(path, init);
      text = await res.text();
    } catch (e) {
      throw new ApiError(0, 'the inspector did not answer');
    }
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch (e) {
        data = null;
      }
    }
    if (!res.ok) {
      let msg = data && typeof data.error === 'string' ? data.error : text.trim();
      if (!msg) msg = res.statusText || 'no details';
      if (msg.length > 300) msg = `${msg.slice(0, 300)}…`;
      throw new ApiError(res.status, msg);
    }
    return data;
  }

  // --- tunnel status --------------------------------------------------------------

  function renderStatus(st) {
    if (!st || typeof st !== 'object') return;
    state.status = st;
    const badge = $('state');
    const known = STATES.has(st.state);
    badge.textContent = known ? st.state : String(st.state ?? 'unknown');
    badge.className = `badge state-${known ? st.state : 'unknown'}`;

    const link = $('public-url');
    // Only web addresses become links.
    if (typeof st.url === 'string' && /^https?:\/\//i.test(st.url)) {
      link.href = st.url;
      link.textContent = st.url;
      link.classList.remove('none');
    } else {
      link.removeAttribute('href');
      link.textContent = 'no public address yet';
      link.classList.add('none');
    }
    $('local').textContent = st.local ? String(st.local) : '';
    const rc = $('reconnects');
    const n = Number(st.reconnects) || 0;
    rc.textContent = plural(n, 'reconnect');
    rc.hidden = n === 0;
    rc.title = 'Times the tunnel connection was re-established';
    document.title = `${known ? st.state : 'inspector'} · burrowgate`;
    updateEmpty();
  }

  async function loadStatus() {
    try {
      renderStatus(await api('GET', '/api/status'));
    } catch (e) {
      showError(`Could not load the tunnel status: ${e.message}`);
    }
  }

  // --- the list -------------------------------------------------------------------

  // A record only moves forward (pending, then open, then ended), so an older
  // copy of it never replaces a newer one, whichever came last.
  function rank(s) {
    if (s.outcome === 'pending') return 0;
    if (s.outcome === 'open') return 1;
    return 2;
  }

  function filtering() {
    const f = state.filters;
    return Boolean(f.q || f.method || f.status);
  }

  // The method and status filters as the server applies them.
  function matchesFilters(s) {
    const f = state.filters;
    if (f.method && String(s.method).toUpperCase() !== f.method) return false;
    if (f.status) {
      if (typeof s.status !== 'number') return false;
      if (/^\dxx$/.test(f.status)) return Math.floor(s.status / 100) === Number(f.status[0]);
      return String(s.status) === f.status;
    }
    return true;
  }

  function buildRow(s) {
    const tr = el('tr', {class: `row ${statusClass(s)}-row`});
    tr.dataset.id = String(s.id);
    if (s.id === state.selected) tr.classList.add('selected');

    const method =
        s.kind === 'ws' ? el('span', {class: 'tag tag-ws', title: 'WebSocket'}, 'WS') :
                          el('span', {class: 'method'}, String(s.method ?? ''));
    // The path gives way to the replay mark when the column is short.
    const cell = el('div', {class: 'path-cell'},
                    el('span', {class: 'path', title: String(s.path ?? '')}, String(s.path ?? '')));
    if (s.replayOf !== null && s.replayOf !== undefined) {
      cell.append(el('span', {class: 'tag tag-replay', title: `Replay of request #${s.replayOf}`},
                     `↻ replay of #${s.replayOf}`));
    }
    const path = el('td', {class: 'c-path'}, cell);
    const status = el('span', {class: `status ${statusClass(s)}`}, statusText(s));

    tr.append(el('td', {class: 'c-id'}, String(s.id)),
              el('td', {class: 'c-time', title: String(s.start ?? '')}, clock(s.start)),
              el('td', {class: 'c-method'}, method), path, el('td', {class: 'c-status'}, status),
              el('td', {class: 'c-dur'}, duration(s.durationMs)),
              el('td', {class: 'c-size', title: `request ${bytes(s.requestBytes)}`},
                 bytes(s.responseBytes)));
    return tr;
  }

  // Puts `s` in the list, newest (highest id) on top, replacing its old row.
  function upsertRow(s) {
    const tr = buildRow(s);
    const old = state.rowEls.get(s.id);
    if (old) {
      old.replaceWith(tr);
    } else {
      const tbody = $('rows');
      let before = tbody.firstElementChild;
      while (before && Number(before.dataset.id) > s.id) before = before.nextElementSibling;
      tbody.insertBefore(tr, before);
    }
    state.rows.set(s.id, s);
    state.rowEls.set(s.id, tr);
  }

  function removeRow(id) {
    const tr = state.rowEls.get(id);
    if (tr) tr.remove();
    state.rows.delete(id);
    state.rowEls.delete(id);
  }

  // Drops the oldest rows past the limit.
  function trimRows() {
    const tbody = $('rows');
    while (state.rows.size > LIST_LIMIT && tbody.lastElementChild) {
      removeRow(Number(tbody.lastElementChild.dataset.id));
    }
  }

  function updateEmpty() {
    const n = state.rows.size;
    $('count').textContent = filtering() ? `${n} matching` : plural(n, 'request');
    const empty = $('empty');
    empty.hidden = n > 0;
    if (n > 0) return;
    if (filtering()) {
      empty.textContent = 'No request matches the filters.';
    } else if (state.status && state.status.url) {
      empty.textContent = `No requests yet. Requests to ${state.status.url} show up here as they arrive.`;
    } else {
      empty.textContent = 'No requests yet.';
    }
  }

  function replaceList(list) {
    state.rows.clear();
    state.rowEls.clear();
    const tbody = $('rows');
    const rows = [];
    for (const s of list) {
      if (!s || typeof s.id !== 'number' || state.rows.has(s.id)) continue;
      const tr = buildRow(s);
      state.rows.set(s.id, s);
      state.rowEls.set(s.id, tr);
      rows.push([s.id, tr]);
    }
    rows.sort((a, b) => b[0] - a[0]);
    tbody.replaceChildren(...rows.map((r) => r[1]));
    trimRows();
    updateEmpty();
  }

  // Applies one SUMMARY from the event stream to the list.
  function applySummary(s) {
    const old = state.rows.get(s.id);
    if (old && rank(s) < rank(old)) return;
    // Whether a new record matches a text search only the server can tell
    // (it looks into bodies); the refetch that follows brings it.
    if (!old && state.filters.q) return;
    if (!matchesFilters(s)) {
      if (old) removeRow(s.id);
    } else {
      upsertRow(s);
      trimRows();
    }
    updateEmpty();
  }

  async function loadList() {
    const seq = ++state.listSeq;
    state.listLoading = true;
    state.buffered = [];
    const f = state.filters;
    const params = new URLSearchParams({limit: String(LIST_LIMIT)});
    if (f.method) params.set('method', f.method);
    if (f.status) params.set('status', f.status);
    if (f.q) params.set('q', f.q);
    try {
      const res = await api('GET', `/api/requests?${params}`);
      if (seq !== state.listSeq) return;
      replaceList(res && Array.isArray(res.requests) ? res.requests : []);
      // Events that crossed the answer on the way may be newer than it.
      for (const s of state.buffered) applySummary(s);
    } catch (e) {
      if (seq === state.listSeq) showError(`Could not load the requests: ${e.message}`);
    } finally {
      if (seq === state.listSeq) {
        state.listLoading = false;
        state.buffered = [];
      }
    }
  }

  function clearList() {
    // A list fetch still out may predate the clear: its answer is dropped.
    state.listSeq++;
    state.listLoading = false;
    state.buffered = [];
    replaceList([]);
    state.selected = null;
    state.detail = null;
    state.detailJson = '';
    state.detailSeq++;
    closeEditor();
    renderNoDetail();
  }

  async function clearAll() {
    try {
      await api('DELETE', '/api/requests');
      clearList();
    } catch (e) {
      showError(`Could not clear the requests: ${e.message}`);
    }
  }

  // --- selection --------------------------------------------------------------------

  // Selects record `id`: highlights its row and loads its details, at once
  // or once the keyboard rests (`soon`).
  function select(id, soon) {
    if (state.selected !== id) {
      if (state.editor && state.editor.id !== id) closeEditor();
      const prev = state.rowEls.get(state.selected);
      if (prev) prev.classList.remove('selected');
      state.selected = id;
      $('detail').classList.add('loading');
    }
    const tr = state.rowEls.get(id);
    if (tr) {
      tr.classList.add('selected');
      tr.scrollIntoView({block: 'nearest'});
    }
    if (soon) {
      debounce('detail', DETAIL_DELAY_MS, () => loadDetail(id));
    } else {
      clearTimeout(state.timers.detail);
      loadDetail(id);
    }
  }

  // Moves the selection `delta` rows down (older) or up (newer).
  function move(delta) {
    const tbody = $('rows');
    const rows = Array.from(tbody.children);
    if (rows.length === 0) return;
    const at = rows.indexOf(state.rowEls.get(state.selected));
    let next;
    if (at < 0) {
      next = delta > 0 ? 0 : rows.length - 1;
    } else {
      next = Math.min(rows.length - 1, Math.max(0, at + delta));
      if (next === at) return;
    }
    select(Number(rows[next].dataset.id), true);
  }

  // --- details ------------------------------------------------------------------------

  async function loadDetail(id) {
    const seq = ++state.detailSeq;
    try {
      const d = await api('GET', `/api/requests/${id}${state.reveal ? '?reveal=1' : ''}`);
      if (seq !== state.detailSeq || !d) return;
      const text = JSON.stringify(d);
      const same = state.detail && state.detail.id === d.id;
      if (same && text === state.detailJson) {
        $('detail').classList.remove('loading');
        return;
      }
      state.detail = d;
      state.detailJson = text;
      renderDetail(d, same);
    } catch (e) {
      if (seq !== state.detailSeq) return;
      state.detail = null;
      state.detailJson = '';
      const pane = $('detail');
      pane.classList.remove('loading');
      delete pane.dataset.id;
      pane.replaceChildren(el('p', {class: 'empty'},
                              e.status === 404 ? `Request #${id} is no longer kept.` :
                                                 `Could not load request #${id}: ${e.message}`));
    }
  }

  function renderNoDetail() {
    const pane = $('detail');
    delete pane.dataset.id;
    pane.classList.remove('loading');
    pane.replaceChildren(el(
        'div', {class: 'empty'}, el('p', null, 'Select a request to see its details.'),
        el('p', {class: 'hint'}, el('kbd', null, '↑'), ' ', el('kbd', null, '↓'), ' or ',
           el('kbd', null, 'k'), ' ', el('kbd', null, 'j'), ' move · ', el('kbd', null, 'Enter'),
           ' open · ', el('kbd', null, 'r'), ' replay · ', el('kbd', null, '/'), ' search')));
  }

  // A foldable section of the detail pane whose folded state outlives the
  // record it shows.
  function section(key, title, ...content) {
    const box = el('details', {class: 'section', open: !state.collapsed.has(key)},
                   el('summary', null, title), ...content);
    box.addEventListener('toggle', () => {
      if (box.open) state.collapsed.delete(key);
      else state.collapsed.add(key);
    });
    return box;
  }

  function kvTable(pairs) {
    const tbody = el('tbody');
    for (const [k, v] of pairs) {
      if (v === null || v === undefined || v === '') continue;
      tbody.append(el('tr', null, el('th', null, k), el('td', null, v)));
    }
    return el('table', {class: 'kv'}, tbody);
  }

  function headersTable(headers) {
    if (!Array.isArray(headers) || headers.length === 0) {
      return el('p', {class: 'none-text'}, 'none');
    }
    const tbody = el('tbody');
    for (const h of headers) {
      if (!Array.isArray(h)) continue;
      const value = String(h[1] ?? '');
      tbody.append(el('tr', null, el('th', null, String(h[0] ?? '')),
                      el('td', {class: value === '[masked]' ? 'masked' : null}, value)));
    }
    return el('table', {class: 'headers'}, tbody);
  }

  function countOf(headers) {
    return Array.isArray(headers) ? ` (${headers.length})` : '';
  }

  // Indents JSON text that is known to be valid, keeping every token as
  // written: numbers beyond double precision and duplicate keys show as sent.
  function indentJson(src) {
    let out = '';
    let depth = 0;
    const nl = () => `\n${'  '.repeat(depth)}`;
    const isWs = (c) => c === ' ' || c === '\t' || c === '\n' || c === '\r';
    for (let i = 0; i < src.length;) {
      const c = src[i];
      if (c === '"') {
        let j = i + 1;
        while (j < src.length && src[j] !== '"') j += src[j] === '\\' ? 2 : 1;
        out += src.slice(i, j + 1);
        i = j + 1;
      } else if (isWs(c)) {
        i++;
      } else if (c === '{' || c === '[') {
        let j = i + 1;
        while (j < src.length && isWs(src[j])) j++;
        if (src[j] === (c === '{' ? '}' : ']')) {
          out += c + src[j];
          i = j + 1;
        } else {
          depth++;
          out += c + nl();
          i++;
        }
      } else if (c === '}' || c === ']') {
        depth--;
        out += nl() + c;
        i++;
      } else if (c === ',') {
        out += `,${nl()}`;
        i++;
      } else if (c === ':') {
        out += ': ';
        i++;
      } else {
        out += c;
        i++;
      }
    }
    return out;
  }

  const JSON_TOKEN = /("(?:[^"\\]|\\.)*")(\s*:)?|\b(?:true|false|null)\b|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g;

  // Indented JSON with keys, strings, numbers and literals coloured.
  function jsonView(text) {
    const pre = el('pre', {class: 'code json'});
    if (text.length > HIGHLIGHT_MAX) {
      pre.textContent = text;
      return pre;
    }
    let last = 0;
    for (const m of text.matchAll(JSON_TOKEN)) {
      if (m.index > last) pre.append(text.slice(last, m.index));
      if (m[1] !== undefined) {
        pre.append(el('span', {class: m[2] ? 'j-key' : 'j-str'}, m[1]));
        if (m[2]) pre.append(m[2]);
      } else if (m[0] === 'null' || m[0] === 'true' || m[0] === 'false') {
        pre.append(el('span', {class: 'j-lit'}, m[0]));
      } else {
        pre.append(el('span', {class: 'j-num'}, m[0]));
      }
      last = m.index + m[0].length;
    }
    if (last < text.length) pre.append(text.slice(last));
    return pre;
  }

  function formView(text) {
    const tbody = el('tbody');
    let n = 0;
    for (const [k, v] of new URLSearchParams(text)) {
      tbody.append(el('tr', null, el('th', null, k), el('td', null, v)));
      n++;
    }
    if (n === 0) return null;
    return el('table', {class: 'headers form'}, tbody);
  }

  // Offset, sixteen bytes in hex and the same bytes as ASCII per line.
  function hexDump(data) {
    const lines = [];
    for (let off = 0; off < data.length; off += 16) {
      let hex = '';
      let ascii = '';
      for (let i = 0; i < 16; i++) {
        if (i === 8) hex += ' ';
        if (off + i < data.length) {
          const b = data[off + i];
          hex += `${b.toString(16).padStart(2, '0')} `;
          ascii += b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.';
        } else {
          hex += '   ';
        }
      }
      lines.push(`${off.toString(16).padStart(8, '0')}  ${hex} ${ascii}`);
    }
    return el('pre', {class: 'code hex'}, lines.join('\n'));
  }

  function decodeBase64(data) {
    try {
      const bin = atob(data);
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    } catch (e) {
      return null;
    }
  }

  // A captured body: JSON indented, form fields as a table, binary as a hex
  // dump, anything else as text. A formatted view can be switched to the raw
  // text.
  function bodyView(body, headers) {
    const box = el('div', {class: 'body'});
    if (!body || typeof body !== 'object' || !body.size) {
      box.append(el('p', {class: 'none-text'}, 'no body'));
      return box;
    }
    const type = headerValue(headers, 'content-type');
    const data = typeof body.data === 'string' ? body.data : '';
    const info = el('div', {class: 'body-info'}, el('span', null, bytes(body.size)));
    if (type) info.append(el('span', {class: 'ctype'}, type));
    if (body.truncated) {
      info.append(el('span', {class: 'truncated'},
                     `truncated (captured ${body.captured} of ${body.size} bytes)`));
    }
    box.append(info);

    if (body.encoding === 'base64') {
      const raw = decodeBase64(data);
      info.append(el('span', {class: 'ctype'}, 'binary'));
      box.append(raw ? hexDump(raw) : el('pre', {class: 'code'}, data));
      return box;
    }

    let pretty = null;
    if (/[/+]json\b/i.test(type) || /^\s*[{[]/.test(data)) {
      try {
        JSON.parse(data);
        pretty = jsonView(indentJson(data));
      } catch (e) {
        pretty = null;  // not JSON, or cut short: shown as text
      }
    } else if (/^application\/x-www-form-urlencoded\b/i.test(type)) {
      pretty = formView(data);
    }
    const raw = el('pre', {class: 'code'}, data);
    if (!pretty) {
      box.append(raw);
      return box;
    }
    raw.hidden = true;
    const toggle = el('button', {type: 'button', class: 'btn btn-small'}, 'raw');
    toggle.addEventListener('click', () => {
      raw.hidden = !raw.hidden;
      pretty.hidden = !raw.hidden;
      toggle.textContent = raw.hidden ? 'raw' : 'formatted';
    });
    info.append(el('span', {class: 'spacer'}), toggle);
    box.append(pretty, raw);
    return box;
  }

  function renderDetail(d, same) {
    const pane = $('detail');
    const scroll = same ? pane.scrollTop : 0;
    pane.classList.remove('loading');

    const title = el('div', {class: 'd-title'});
    title.append(d.kind === 'ws' ? el('span', {class: 'tag tag-ws'}, 'WS') :
                                   el('span', {class: 'method'}, String(d.method ?? '')),
                 el('span', {class: 'd-path'}, String(d.path ?? '')),
                 el('span', {class: `status-pill ${statusClass(d)}`}, statusText(d)));

    // Timings and sizes, one short fact each.
    const facts = el('dl', {class: 'facts'});
    const fact = (name, value, title) => {
      if (value === '' || value === null || value === undefined) return;
      facts.append(el('div', {title}, el('dt', null, name), el('dd', null, value)));
    };
    fact('Id', `#${d.id}`);
    fact('Started', clock(d.start, true), String(d.start ?? ''));
    fact('First byte', duration(d.firstByteMs));
    fact('Duration', duration(d.durationMs));
    fact('Request', bytes(d.requestBytes));
    fact('Response', bytes(d.responseBytes));
    fact('Outcome', String(d.outcome ?? ''));
    if (d.replayOf !== null && d.replayOf !== undefined) {
      const link = el('button', {type: 'button', class: 'linkish'}, `↻ replay of #${d.replayOf}`);
      link.addEventListener('click', () => select(d.replayOf));
      facts.append(el('div', null, el('dt', null, 'Replay'), el('dd', null, link)));
    }

    // A WebSocket's messages are not kept, so only HTTP requests replay.
    const noReplay = d.kind === 'ws' ? 'A WebSocket connection cannot be replayed' : null;
    const replayBtn = el('button', {type: 'button', class: 'btn btn-primary', id: 'replay',
                                    disabled: Boolean(noReplay), title: noReplay}, 'Replay');
    replayBtn.addEventListener('click', () => replay(d.id));
    const editBtn = el('button', {type: 'button', class: 'btn', id: 'edit-replay',
                                  disabled: Boolean(noReplay), title: noReplay}, 'Edit and replay');
    editBtn.addEventListener('click', () => openEditor(d));
    const reveal = el('input', {type: 'checkbox', id: 'reveal'});
    reveal.checked = state.reveal;
    reveal.addEventListener('change', () => {
      state.reveal = reveal.checked;
      loadDetail(d.id);
    });
    const actions = el('div', {class: 'd-actions'}, replayBtn, editBtn, el('span', {class: 'spacer'}),
                       el('label', {class: 'reveal'}, reveal, ' show secrets'));

    const head = el('div', {class: 'd-head'}, title, facts);
    if (d.note) head.append(el('p', {class: 'note'}, String(d.note)));
    head.append(actions);

    const parts = [];

    if (d.ws && typeof d.ws === 'object') {
      const w = d.ws;
      parts.push(section('ws', 'WebSocket', kvTable([
        ['Visitor → local', `${plural(w.messagesIn ?? 0, 'message')}, ${bytes(w.bytesIn ?? 0)}`],
        ['Local → visitor', `${plural(w.messagesOut ?? 0, 'message')}, ${bytes(w.bytesOut ?? 0)}`],
        ['Close code', w.closeCode === null || w.closeCode === undefined ? '' : String(w.closeCode)],
        ['Close reason', w.closeReason ? String(w.closeReason) : ''],
        ['Closed by', w.closedBy ? String(w.closedBy) : ''],
      ])));
    }

    const req = d.request && typeof d.request === 'object' ? d.request : {};
    parts.push(section('req-headers', `Request headers${countOf(req.headers)}`,
                       headersTable(req.headers)));
    parts.push(section('fwd-headers', `Sent to the local server${countOf(req.forwardedHeaders)}`,
                       headersTable(req.forwardedHeaders)));
    parts.push(section('req-body', 'Request body', bodyView(req.body, req.headers)));

    if (d.response && typeof d.response === 'object') {
      parts.push(section('res-headers', `Response headers${countOf(d.response.headers)}`,
                         headersTable(d.response.headers)));
      parts.push(section('res-body', 'Response body', bodyView(d.response.body, d.response.headers)));
    } else {
      parts.push(el('p', {class: 'none-text'},
                    d.outcome === 'pending' ? 'Waiting for the response…' : 'No response.'));
    }

    const children = [head];
    if (state.editor && state.editor.id !== d.id) closeEditor();
    if (state.editor) children.push(state.editor.form);
    pane.replaceChildren(...children, el('div', {class: 'd-sections'}, ...parts));
    pane.dataset.id = String(d.id);
    pane.scrollTop = scroll;
  }

  // --- replay ---------------------------------------------------------------------------

  function replayError(e, id) {
    switch (e.status) {
      case 0:
        return `Replay of #${id} failed: ${e.message}.`;
      case 404:
        return `Request #${id} is no longer kept, so it cannot be replayed.`;
      case 409:
        return `Cannot replay #${id}: ${e.message}`;
      case 429:
        return `Too many replays at once; try again when one has finished. (${e.message})`;
      case 400:
        return `The replay was refused: ${e.message}`;
      default:
        return `Replay of #${id} failed (HTTP ${e.status}): ${e.message}`;
    }
  }

  // Replays record `id` with `edits` ({} replays it as it was) and selects
  // the new record. Resolves to whether the server took it.
  async function replay(id, edits) {
    if (id === null || id === undefined) return false;
    const known = state.rows.get(id) || (state.detail && state.detail.id === id ? state.detail : null);
    if (known && known.kind === 'ws') {
      showError(`#${id} is a WebSocket connection, which cannot be replayed.`);
      return false;
    }
    try {
      const res = await api('POST', `/api/requests/${id}/replay`, edits || {});
      hideMessage();
      if (res && typeof res.id === 'number') {
        showInfo(`Replayed #${id} as #${res.id}.`);
        select(res.id);
      }
      return true;
    } catch (e) {
      showError(replayError(e, id));
      return false;
    }
  }

  function headersText(headers) {
    if (!Array.isArray(headers)) return '';
    return headers.filter(Array.isArray).map((h) => `${h[0]}: ${h[1]}`).join('\n');
  }

  // Parses "Name: value" lines; blank lines are skipped. Throws naming the
  // first line that is not of that form.
  function parseHeaders(text) {
    const out = [];
    const lines = text.split(/\r?\n/);
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (!line.trim()) continue;
      const colon = line.indexOf(':');
      const name = colon > 0 ? line.slice(0, colon).trim() : '';
      if (!name || /\s/.test(name)) {
        throw new Error(`header line ${i + 1} is not of the form "Name: value"`);
      }
      out.push([name, line.slice(colon + 1).trim()]);
    }
    return out;
  }

  function field(label, input, hint) {
    return el('label', {class: 'field'}, el('span', {class: 'field-label'}, label), input,
              hint ? el('span', {class: 'field-hint'}, hint) : null);
  }

  // The edit form, prefilled from record `d` as shown. Only what the user
  // changed goes to the server; the rest is replayed as stored (a header
  // value "[masked]" keeps the stored value there too).
  function openEditor(d) {
    if (!d || d.id !== state.selected) return;
    if (state.editor && state.editor.id === d.id) {
      state.editor.form.querySelector('input').focus();
      return;
    }
    closeEditor();
    const req = d.request && typeof d.request === 'object' ? d.request : {};
    const body = req.body && typeof req.body === 'object' ? req.body : null;
    const binary = body && body.encoding === 'base64';
    const orig = {
      method: String(d.method ?? ''),
      path: String(d.path ?? ''),
      headers: headersText(req.headers),
      body: body && !binary && typeof body.data === 'string' ? body.data : '',
    };

    const method = el('input', {type: 'text', class: 'mono', spellcheck: 'false', autocomplete: 'off'});
    method.value = orig.method;
    const path = el('input', {type: 'text', class: 'mono', spellcheck: 'false', autocomplete: 'off'});
    path.value = orig.path;
    const headers = el('textarea', {class: 'mono', rows: '8', spellcheck: 'false'});
    headers.value = orig.headers;
    const bodyArea = el('textarea', {class: 'mono', rows: '8', spellcheck: 'false'});
    bodyArea.value = orig.body;
    let bodyHint = null;
    if (binary) {
      bodyArea.placeholder = `Binary body (${bytes(body.size)}): sent as stored unless you type a new one`;
    } else if (body && body.truncated) {
      bodyHint = `Only ${body.captured} of ${body.size} bytes were captured: edit the body to replay it.`;
    }
    const err = el('p', {class: 'form-error', role: 'alert'});
    err.hidden = true;
    const send = el('button', {type: 'submit', class: 'btn btn-primary'}, 'Send');
    const cancel = el('button', {type: 'button', class: 'btn'}, 'Cancel');
    cancel.addEventListener('click', closeEditor);

    const form = el('form', {class: 'editor', novalidate: true, 'aria-label': 'Edit and replay'},
                    el('div', {class: 'editor-title'}, `Edit and replay #${d.id}`),
                    el('div', {class: 'editor-line'}, field('Method', method), field('Path', path)),
                    field('Headers', headers, 'One "Name: value" per line. "[masked]" keeps the stored value.'),
                    field('Body', bodyArea, bodyHint), err,
                    el('div', {class: 'editor-actions'}, send, cancel));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const edits = {};
      try {
        const m = method.value.trim().toUpperCase();
        if (m !== orig.method) edits.method = m;
        if (path.value !== orig.path) edits.path = path.value;
        if (headers.value !== orig.headers) edits.headers = parseHeaders(headers.value);
        if (bodyArea.value !== orig.body) edits.body = bodyArea.value;
      } catch (e) {
        err.textContent = `Cannot send: ${e.message}.`;
        err.hidden = false;
        return;
      }
      err.hidden = true;
      send.disabled = true;
      const ok = await replay(d.id, edits);
      send.disabled = false;
      if (ok) closeEditor();
    });

    state.editor = {id: d.id, form};
    const pane = $('detail');
    const head = pane.querySelector('.d-head');
    if (head) head.after(form);
    else pane.prepend(form);
    method.focus();
  }

  function closeEditor() {
    if (!state.editor) return;
    state.editor.form.remove();
    state.editor = null;
  }

  // --- keyboard ---------------------------------------------------------------------------

  const NOT_TEXT = new Set(['checkbox', 'radio', 'button', 'submit', 'reset']);

  // Whether keys typed at `t` are text (or choices of a list) that shortcuts
  // must leave alone.
  function isTyping(t) {
    if (!(t instanceof HTMLElement)) return false;
    if (t.tagName === 'INPUT') return !NOT_TEXT.has(t.type);
    return t.isContentEditable || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT';
  }

  function onKey(e) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const t = e.target;
    const typing = isTyping(t);
    if (e.key === 'Escape') {
      if (state.editor && (!typing || state.editor.form.contains(t))) {
        closeEditor();
      } else if (typing) {
        t.blur();
      } else {
        hideMessage();
        return;
      }
      e.preventDefault();
      return;
    }
    if (typing) return;
    switch (e.key) {
      case 'ArrowDown':
      case 'j':
        move(1);
        break;
      case 'ArrowUp':
      case 'k':
        move(-1);
        break;
      case 'Enter':
        // Enter on a button or link is theirs.
        if (t instanceof HTMLElement && t.closest('button, a, summary, label')) return;
        if (state.selected !== null) select(state.selected);
        else move(1);
        break;
      case 'r':
        if (!e.repeat) replay(state.selected);
        break;
      case '/':
        $('search').focus();
        $('search').select();
        break;
      default:
        return;
    }
    e.preventDefault();
  }

  // --- live events ---------------------------------------------------------------------------

  function parseEvent(ev) {
    try {
      return JSON.parse(ev.data);
    } catch (e) {
      return null;
    }
  }

  function setLive(on) {
    const live = $('live');
    live.textContent = on ? 'live' : 'reconnecting…';
    live.className = `live ${on ? 'live-on' : 'live-off'}`;
  }

  function connectEvents() {
    const es = new EventSource('/api/events');
    let opened = false;
    let lost = false;
    es.addEventListener('open', () => {
      setLive(true);
      // Whatever happened while the stream was away is fetched again.
      if (lost || !opened) {
        loadStatus();
        loadList();
        if (lost && state.selected !== null) loadDetail(state.selected);
      }
      opened = true;
      lost = false;
    });
    es.addEventListener('error', () => {
      lost = true;
      setLive(false);
    });
    es.addEventListener('request', (ev) => {
      const s = parseEvent(ev);
      if (!s || typeof s.id !== 'number') return;
      if (state.listLoading) state.buffered.push(s);
      const before = state.rows.get(s.id) || (state.detail && state.detail.id === s.id ? state.detail : null);
      applySummary(s);
      if (state.filters.q) debounce('refetch', REFETCH_DELAY_MS, loadList);
      if (s.id === state.selected) {
        // A record that just got its answer or ended is shown at once;
        // smaller changes (an open WebSocket's counters) at a calmer pace.
        if (!before || rank(s) !== rank(before) || s.status !== before.status) {
          clearTimeout(state.timers.detail);
          loadDetail(s.id);
        } else {
          debounce('detail', REFETCH_DELAY_MS, () => loadDetail(s.id));
        }
      }
    });
    es.addEventListener('status', (ev) => renderStatus(parseEvent(ev)));
    es.addEventListener('clear', () => clearList());
  }

  // --- start ----------------------------------------------------------------------------------

  function onFilters(delay) {
    state.filters = {
      q: $('search').value.trim(),
      method: $('filter-method').value,
      status: $('filter-status').value,
    };
    clearTimeout(state.timers.refetch);
    if (delay) debounce('list', delay, loadList);
    else loadList();
  }

  function start() {
    $('search').addEventListener('input', () => onFilters(SEARCH_DELAY_MS));
    $('filter-method').addEventListener('change', () => onFilters(0));
    $('filter-status').addEventListener('change', () => onFilters(0));
    $('clear').addEventListener('click', clearAll);
    $('message-close').addEventListener('click', hideMessage);
    $('rows').addEventListener('click', (e) => {
      const tr = e.target instanceof Element ? e.target.closest('tr') : null;
      if (tr && tr.dataset.id) select(Number(tr.dataset.id));
    });
    document.addEventListener('keydown', onKey);
    renderNoDetail();
    updateEmpty();
    loadStatus();
    loadList();
    connectEvents();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
