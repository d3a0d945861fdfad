// The configuration pages in the browser. Every action goes to the program
// without reloading the page: a tick, a choice, a selected row or a finished
// text edit reaches it at once, buttons and tabs as they are pressed. An edit
// enables the sheet's Apply button before the program answers. What the
// program puts on top by itself (the question a timer asks after Apply, a
// notice) is fetched as soon as it is there, through a long poll of /wait.
//
// One request is on its way at a time; actions made meanwhile wait for its
// answer and are dropped when that answer shows another form. What was
// edited while a request was out survives the new page. What was typed but
// not yet sent when the program put another window on top by itself is
// kept, and put back once that form is on top again.
'use strict';
(function() {
let inFlight = false;
const queue = [];
const edited = new Set();  // names of fields edited since the last request left
let polling = false;
// Edits of a form that another window covered before they were sent: its
// key and the fields' snapshots.
let parked = null;

const form = () => document.getElementById('form');
const formKey = () => (form() ? form().dataset.form : '');
const viewOf = () => (form() && form().elements.view ? form().elements.view.value : '');
const isChoice = (el) => el.type === 'checkbox' || el.type === 'radio';

function setWaiting(on) { document.body.classList.toggle('waiting', on); }

// action: null to fetch the page; else [name, value] pairs sent after the
// form's values ([] sends the values alone).
function request(action, retried) {
  if (inFlight) {
    queue.push({action: action, key: formKey()});
    return;
  }
  const f = form();
  const init = {credentials: 'same-origin', cache: 'no-store'};
  if (action) {
    if (!f) return;
    const data = new URLSearchParams();
    for (const [k, v] of new FormData(f)) data.append(k, v);
    for (const [k, v] of action) data.append(k, v);
    init.method = 'POST';
    init.body = data;
  }
  // What this request carries, in case it has to go once more.
  const sent = new Map();
  for (const name of edited) sent.set(name, snapshot(name));
  inFlight = true;
  edited.clear();
  setWaiting(true);
  fetch('/', init)
      .then((r) => r.text())
      .then((html) => show(html, action, retried, sent))
      .catch(() => {
        inFlight = false;
        setTimeout(() => location.reload(), 1000);
      });
}

// The fields of the live form by name (the windows below it have none).
const named = (name) =>
    (form() ? Array.from(form().querySelectorAll('[name="' + CSS.escape(name) + '"]')) : []);

function snapshot(name) {
  return named(name).map((el) => (isChoice(el) ? [el.value, el.checked] : [null, el.value]));
}

function restore(name, snap) {
  for (const el of named(name)) {
    if (el.disabled) continue;
    if (isChoice(el)) {
      const hit = snap.find((s) => s[0] === el.value);
      el.checked = hit ? hit[1] : false;
    } else if (snap.length && snap[0][0] === null) {
      el.value = snap[0][1];
    }
  }
  document.querySelectorAll('.listbox').forEach(markRows);
}

function show(html, action, retried, sent) {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const before = formKey();
  const kept = new Map();
  for (const name of edited) kept.set(name, snapshot(name));
  const active = document.activeElement;
  const focusId = active && active.id ? active.id : '';
  let caret = null;
  try {
    if (active && typeof active.selectionStart === 'number')
      caret = [active.selectionStart, active.selectionEnd];
  } catch (e) {
    caret = null;
  }
  const scrolls = new Map();
  document.querySelectorAll('.listbox').forEach((b) => scrolls.set(b.id, b.scrollTop));
  const y = window.scrollY;

  document.title = doc.title;
  document.body.className = doc.body.className;
  document.body.replaceChildren(
      ...Array.from(doc.body.childNodes).map((n) => document.adoptNode(n)));

  const same = formKey() === before && before !== '';
  // Made for a view that had just gone: once more, on the page now shown.
  const again = same && action && !retried && form().hasAttribute('data-ignored');
  // A fetch of the page sends no edits: those it carried are still to send.
  if ((again || !action) && sent) {
    for (const [name, snap] of sent)
      if (!kept.has(name)) kept.set(name, snap);
  }
  if (same) {
    for (const [name, snap] of kept) {
      restore(name, snap);
      edited.add(name);
      const el = named(name)[0];
      if (el) noteEdit(el);
    }
    scrolls.forEach((top, id) => {
      const b = document.getElementById(id);
      if (b) b.scrollTop = top;
    });
    window.scrollTo(0, y);
    const el = focusId && document.getElementById(focusId);
    if (el && !el.disabled) {
      el.focus({preventScroll: true});
      if (caret && typeof el.setSelectionRange === 'function') {
        try {
          el.setSelectionRange(caret[0], caret[1]);
        } catch (e) { /* not a text field */
        }
      }
    }
  } else {
    // Covered by a window the program put on top (a question after Apply):
    // the edits not yet sent, and those of a post it did not act on, wait
    // for the form's return. A button pressed meant to leave them.
    if ((!action || action.length === 0) && before !== '') {
      const lost = new Map(kept);
      if (action && sent && form() && form().hasAttribute('data-ignored')) {
        for (const [name, snap] of sent)
          if (!lost.has(name)) lost.set(name, snap);
      }
      if (lost.size) parked = {key: before, edits: lost};
    }
    edited.clear();
    if (parked && formKey() === parked.key) {
      for (const [name, snap] of parked.edits) {
        restore(name, snap);
        edited.add(name);
        const el = named(name)[0];
        if (el) noteEdit(el);
      }
      parked = null;
    }
    focusFirst();
  }
  inFlight = false;
  setWaiting(false);
  if (again) {
    request(action, true);
    return;
  }
  while (queue.length) {
    const next = queue.shift();
    if (next.key !== formKey()) continue;  // made for a form no longer shown
    request(next.action);
    return;
  }
  poll();
}

// The field the program asks for (a refused one), else on a dialog its
// first field.
function focusFirst() {
  const f = form();
  if (!f) return;
  const wanted = f.querySelector('[autofocus]');
  if (wanted) {
    wanted.focus();
    return;
  }
  const target = f.querySelector(
      '.panel input:not([type=hidden]):not(.pick):not(:disabled), .panel select:not(:disabled), ' +
      '.panel textarea:not(:disabled)');
  if (target && !document.body.classList.contains('sheet')) target.focus({preventScroll: true});
}

// The long poll: answers when the view on top changes.
function poll() {
  if (polling || !form()) return;
  polling = true;
  const seen = viewOf();
  fetch('/wait?view=' + encodeURIComponent(seen), {credentials: 'same-origin', cache: 'no-store'})
      .then((r) => (r.ok ? r.text() : Promise.reject(r.status)))
      .then(
          (now) => {
            polling = false;
            if (now.trim() !== viewOf()) {
              if (!inFlight) request(null);
            } else {
              poll();
            }
          },
          () => {
            polling = false;
            setTimeout(poll, 3000);
          });
}

// An edit on a page of the sheet enables Apply at once.
function noteEdit(el) {
  if (!document.body.classList.contains('sheet') || !el.closest('.panel')) return;
  if (el.hasAttribute('data-nochange') || el.classList.contains('pick')) return;
  const apply = document.getElementById('apply');
  if (apply) apply.disabled = false;
}

// List boxes: rows show the state of their hidden boxes.
const pickOf = (row) => row.querySelector('input.pick');
function markRows(box) {
  box.querySelectorAll('tr[data-row]').forEach((row) => {
    const on = pickOf(row).checked;
    row.classList.toggle('sel', on);
    row.setAttribute('aria-selected', on ? 'true' : 'false');
  });
}

// Selects row in its box: alone, toggled (Ctrl) or as a range (Shift);
// true when the selection changed.
function selectRow(box, row, toggle, range) {
  const rows = Array.from(box.querySelectorAll('tr[data-row]'));
  const multi = box.hasAttribute('data-multi');
  const i = rows.indexOf(row);
  if (i < 0) return false;
  let want;
  if (multi && toggle) {
    want = rows.map((r, k) => (k === i ? !pickOf(r).checked : pickOf(r).checked));
  } else if (multi && range && box.dataset.anchor !== undefined) {
    const a = Number(box.dataset.anchor);
    want = rows.map((r, k) => k >= Math.min(a, i) && k <= Math.max(a, i));
  } else {
    want = rows.map((r, k) => k === i);
  }
  if (!(multi && range)) box.dataset.anchor = String(i);
  let changed = false;
  rows.forEach((r, k) => {
    const p = pickOf(r);
    if (p.checked !== want[k]) {
      p.checked = want[k];
      changed = true;
    }
  });
  markRows(box);
  row.scrollIntoView({block: 'nearest'});
  if (changed) edited.add('v.' + box.dataset.list);
  return changed;
}

const usableBox = (el) => {
  const box = el && el.closest ? el.closest('.listbox') : null;
  return box && !box.classList.contains('off') ? box : null;
};

document.addEventListener('submit', (e) => {
  e.preventDefault();
  const b = e.submitter;
  request(b && b.name ? [[b.name, b.value]] : []);
});

document.addEventListener('input', (e) => {
  const el = e.target;
  if (!el.name || el.classList.contains('pick')) return;
  edited.add(el.name);
  noteEdit(el);
});

document.addEventListener('change', (e) => {
  const el = e.target;
  if (!el.name || el.classList.contains('pick')) return;
  edited.add(el.name);
  noteEdit(el);
  request([]);
});

document.addEventListener('click', (e) => {
  const row = e.target.closest && e.target.closest('tr[data-row]');
  const box = usableBox(row);
  if (!box) return;
  box.focus({preventScroll: true});
  if (selectRow(box, row, e.ctrlKey || e.metaKey, e.shiftKey)) request([]);
});

document.addEventListener('dblclick', (e) => {
  const row = e.target.closest && e.target.closest('tr[data-row]');
  const box = usableBox(row);
  if (!box) return;
  if (selectRow(box, row, false, false)) request([]);
  request([['dbl', box.dataset.list]]);
});

document.addEventListener('keydown', (e) => {
  const el = e.target;
  const box = usableBox(el);
  if (box && el === box) {
    const rows = Array.from(box.querySelectorAll('tr[data-row]'));
    if (!rows.length) return;
    let at = rows.findIndex((r) => pickOf(r).checked);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Home' || e.key === 'End') {
      e.preventDefault();
      if (e.key === 'ArrowDown')
        at = Math.min(rows.length - 1, at + 1);
      else if (e.key === 'ArrowUp')
        at = Math.max(0, at < 0 ? 0 : at - 1);
      else
        at = e.key === 'Home' ? 0 : rows.length - 1;
      if (selectRow(box, rows[at], false, e.shiftKey)) request([]);
    } else if (e.key === 'Enter' && at >= 0) {
      e.preventDefault();
      request([['dbl', box.dataset.list]]);
    }
    return;
  }
  if (e.key === 'Enter' && el.tagName === 'INPUT' && el.type !== 'submit') {
    // Enter presses a dialog's default button; on the sheet it only
    // hands over what was typed.
    e.preventDefault();
    const def = document.body.classList.contains('sheet') ?
        null :
        form().querySelector('[data-default]:enabled');
    if (def) {
      form().requestSubmit(def);
    } else if (edited.size) {
      request([]);
    }
  } else if (e.key === 'Escape' && !document.body.classList.contains('sheet') && form()) {
    const cancel = form().querySelector('button[value=Cancel], #f-cancel');
    if (cancel && !cancel.disabled) {
      e.preventDefault();
      form().requestSubmit(cancel);
    }
  }
});

function start() {
  // The key has done its work: the cookie carries it from here on.
  if (location.search) history.replaceState(null, '', '/');
  focusFirst();
  poll();
}
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
})();
