// ---- section: provisioning a pair. The root passwords live only in the form's two fields until
// the start request takes them; then the fields are emptied. Nothing about them is stored.

// Log lines may carry a terminal's escape sequences (the upstream installer colours its output).
// The view shows them clean: OSC and CSI sequences, other escapes and every control character
// except tab are removed.
const TerminalText = (() => {
  const escapes = new RegExp([
    '\\x1b\\][^\\x07\\x1b]*(?:\\x07|\\x1b\\\\)?', // OSC, up to BEL or ST (or the line's end)
    '(?:\\x1b\\[|\\x9b)[0-?]*[ -/]*[@-~]?', // CSI
    '\\x1b[ -/]*[0-~]?', // any other escape sequence
    '[\\x00-\\x08\\x0a-\\x1f\\x7f-\\x9f]', // the remaining controls, tab kept
  ].join('|'), 'g');
  return { clean: (text) => String(text).replace(escapes, '') };
})();

Quolt.addSection((() => {
  const { el, $ } = Quolt;
  const pollMs = 1000;
  const jobKey = 'quolt-provision-job';  // the job id and pair of this tab, so a reload finds it again
  // Progress lines that name the step the setup is in: a server's own step ("Entry: …",
  // "Exit: …") or one of the engine's steps for the pair.
  const stageLine = /^(?:(?:Entry|Exit): |Configuring |Updating |Switched |Subnets OK|DONE: )/;
  const endText = { success: 'Настройка завершена', failed: 'Настройка не удалась' };

  let section;
  let formBox;
  let jobBox;
  let job = null;  // the job this tab follows: its record, last view, elements and timers

  function pairName(id) {
    const found = (Quolt.config.deployments || []).find((d) => d && d.id === id);
    return found ? String(found.name) : id;
  }

  function show() { section.hidden = false; }

  function openForm(deployment) {
    show();
    const form = $('provision-form-template').content.firstElementChild.cloneNode(true);
    for (const box of form.querySelectorAll('.field')) {
      const input = box.querySelector('input, select');
      input.id = 'provision-' + box.dataset.field;
      box.querySelector('label').htmlFor = input.id;
    }
    form.querySelector('.provision-title').textContent = `Настройка пары «${deployment.name}»`;
    const confirm = form.elements.namedItem('confirm');
    const startButton = form.querySelector('.start');
    const sync = () => {
      startButton.disabled = !confirm.checked || running();
      form.querySelector('.form-error').textContent = running() ? 'Дождитесь окончания текущей настройки.' : '';
    };
    confirm.addEventListener('change', sync);
    sync();
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      begin(form, deployment);
    });
    form.querySelector('.cancel').addEventListener('click', closeForm);
    formBox.replaceChildren(form);
    formBox.hidden = false;
    section.scrollIntoView({ block: 'start' });
    form.elements.namedItem('mode').focus();
  }

  function closeForm() {
    formBox.replaceChildren();
    formBox.hidden = true;
    if (!job) section.hidden = true;
  }

  const running = () => Boolean(job && job.view.status === 'running');

  async function begin(form, deployment) {
    const button = form.querySelector('.start');
    if (button.disabled) return;
    const error = form.querySelector('.form-error');
    error.textContent = '';
    if (!form.elements.namedItem('confirm').checked) return;
    const entry = form.elements.namedItem('entry_password');
    const exit = form.elements.namedItem('exit_password');
    const body = {
      id: deployment.id,
      mode: form.elements.namedItem('mode').value,
      credentials: { entry_password: entry.value, exit_password: exit.value },
    };
    // Emptied before the request goes: whatever its answer, the passwords are not kept here.
    entry.value = '';
    exit.value = '';
    button.disabled = true;
    const reply = await Quolt.run(() => Quolt.postJson('/api/provision', body), error);
    body.credentials = null;
    button.disabled = false;
    if (!reply) return;
    closeForm();
    watch({ id: reply.id, deployment: deployment.id, started: Date.now() });
  }

  // ---- the job view

  function watch(record) {
    stop();
    window.sessionStorage.setItem(jobKey, JSON.stringify(record));
    show();
    const box = $('job-template').content.firstElementChild.cloneNode(true);
    job = {
      ...record,
      view: { status: 'running', logs: [], prompt: null },
      box,
      log: box.querySelector('.job-log'),
      shown: [],
      stage: '',
      timer: null,
      ticker: null,
      answering: false,
    };
    box.querySelector('.job-title').textContent = `Пара «${pairName(record.deployment)}»`;
    box.querySelector('.trust').addEventListener('click', () => answer(true));
    box.querySelector('.refuse').addEventListener('click', () => answer(false));
    jobBox.replaceChildren(box);
    jobBox.hidden = false;
    tick();
    job.ticker = setInterval(tick, 1000);
    poll();
  }

  function stop() {
    if (!job) return;
    clearTimeout(job.timer);
    clearInterval(job.ticker);
    job = null;
  }

  function tick() {
    const seconds = Math.max(0, Math.floor((Date.now() - job.started) / 1000));
    const two = (n) => String(n).padStart(2, '0');
    const hours = Math.floor(seconds / 3600);
    const clock = (hours ? hours + ':' : '') + two(Math.floor(seconds / 60) % 60) + ':' + two(seconds % 60);
    job.box.querySelector('.job-elapsed').textContent = 'прошло ' + clock;
  }

  async function poll() {
    const current = job;
    try {
      apply(current, await Quolt.getJson('/api/jobs/' + current.id));
    } catch (error) {
      if (current !== job) return;
      if (error instanceof Quolt.ApiError && (error.status === 400 || error.status === 404)) {
        // The service no longer knows the job: it was restarted, and its jobs went with it.
        finish(current, 'Задание не найдено: сервис управления перезапускался.', 'failed');
        return;
      }
      if (error instanceof Quolt.ApiError && error.status === 401) {
        // The sign-in shows; once it is through, the section's update finds the job again.
        stop();
        return;
      }
      setState(current.box, 'нет связи с сервисом', 'failed');
    }
    if (current === job && running()) current.timer = setTimeout(poll, pollMs);
  }

  function apply(current, view) {
    if (current !== job) return;
    current.view = view;
    appendLogs(current, Array.isArray(view.logs) ? view.logs.map(TerminalText.clean) : []);
    const box = current.box;
    const question = box.querySelector('.job-prompt');
    const pending = typeof view.prompt === 'string' && !current.answering;
    question.hidden = !pending;
    if (pending) {
      box.querySelector('.job-question').textContent = view.prompt.split('\n').map(TerminalText.clean).join('\n');
    }
    box.querySelector('.job-stage').textContent = current.stage || 'Подготовка…';
    if (view.status === 'running') {
      setState(box, 'идёт настройка', 'running');
    } else {
      finish(current, endText[view.status] || String(view.status), view.status === 'success' ? 'success' : 'failed');
    }
  }

  function setState(box, text, kind) {
    const state = box.querySelector('.job-state');
    state.textContent = text;
    state.className = 'job-state badge ' + kind;
  }

  function finish(current, text, kind) {
    clearTimeout(current.timer);
    clearInterval(current.ticker);
    const box = current.box;
    setState(box, kind === 'success' ? 'готово' : 'ошибка', kind);
    box.querySelector('.job-prompt').hidden = true;
    const end = box.querySelector('.job-end');
    end.textContent = text;
    end.className = 'job-end ' + kind;
    end.hidden = false;
    window.sessionStorage.removeItem(jobKey);
    const confirm = formBox.querySelector('[name=confirm]');
    if (confirm) confirm.dispatchEvent(new Event('change'));
  }

  // The service keeps the last 500 lines. Only the difference to what is shown changes the page:
  // the lines that left the window at the top are removed, the new ones appended, so each poll
  // costs what it brings.
  function appendLogs(current, lines) {
    const shown = current.shown;
    let drop = 0;
    while (drop < shown.length && !sameRun(shown, drop, lines)) drop += 1;
    const fresh = lines.slice(shown.length - drop);
    if (!drop && !fresh.length) return;
    const log = current.log;
    const following = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    let removedHeight = 0;
    for (let i = 0; i < drop; i += 1) {
      const first = log.firstChild;
      if (!following) removedHeight += first.offsetHeight;
      first.remove();
    }
    const batch = document.createDocumentFragment();
    for (const line of fresh) {
      batch.append(el('div', { class: 'line', text: line }));
      if (stageLine.test(line)) current.stage = line;
    }
    log.append(batch);
    current.shown = lines;
    if (following) log.scrollTop = log.scrollHeight;
    else if (removedHeight) log.scrollTop = Math.max(0, log.scrollTop - removedHeight);
  }

  // Whether the shown lines from `from` on are where the new window begins.
  function sameRun(shown, from, lines) {
    if (shown.length - from > lines.length) return false;
    for (let i = from; i < shown.length; i += 1) if (shown[i] !== lines[i - from]) return false;
    return true;
  }

  async function answer(trust) {
    const current = job;
    if (!current || current.answering) return;
    current.answering = true;
    const box = current.box;
    box.querySelector('.job-prompt').hidden = true;
    const view = await Quolt.run(() => Quolt.postJson(`/api/jobs/${current.id}/answer`, { trust }));
    current.answering = false;
    if (view) apply(current, view);
    else if (current === job) box.querySelector('.job-prompt').hidden = typeof current.view.prompt !== 'string';
  }

  function resume() {
    let record = null;
    try { record = JSON.parse(window.sessionStorage.getItem(jobKey) || 'null'); } catch { record = null; }
    if (record && /^[0-9a-f]{24}$/.test(String(record.id)) && !job) watch(record);
  }

  return {
    id: 'provision',
    title: 'Настройка серверов',
    mount(body) {
      section = body.parentElement;
      section.hidden = true;
      formBox = el('div', { class: 'editor', hidden: true });
      jobBox = el('div', { id: 'job', hidden: true });
      body.append(formBox, jobBox);
      Quolt.addDeploymentAction({ label: 'Настроить серверы', class: 'provision', run: openForm });
    },
    update() {
      if (job) job.box.querySelector('.job-title').textContent = `Пара «${pairName(job.deployment)}»`;
      else resume();
    },
  };
})());
