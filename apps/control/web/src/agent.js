// ---- the device panel of a pair's entry server, reached through the service's relay over SSH.
// When the relay cannot log in, the owner is asked for the entry server's root password once: it
// goes to the service, which keeps it in its memory, and the field is emptied as the request
// leaves. The request that needed it is then made once more. A refused login is never retried
// by itself: the service refuses further relays for the pair until a new password comes, and the
// server's firewall bans an address after a few failed logins.

const Agent = (() => {
  const { el, $ } = Quolt;

  // What the owner can do about a failure, by the relay's reason.
  const advice = {
    host_key: 'Ключ SSH входного сервера ещё не подтверждён или изменился. Запустите для этой пары настройку серверов («Настроить серверы») и подтвердите ключ сервера — после этого устройства станут доступны.',
    login: 'Сервис не может войти на входной сервер: нужен пароль root входного сервера. Если пароль уже вводили, он не подошёл — введите его снова.',
    unreachable: 'Входной сервер не отвечает. Проверьте, что он включён и доступен из сети, и повторите.',
    panel: 'Панель устройств на входном сервере не работает. Установите её: запустите для этой пары настройку серверов («Настроить серверы»).',
    other: 'Не удалось связаться с панелью входного сервера. Повторите чуть позже; если не выйдет — проверьте, что сервер включён.',
  };
  const refusals = {
    409: 'Имя уже занято устройством другого типа, или устройств на сервере слишком много. Выберите другое имя или отзовите ненужное устройство.',
    404: 'Такого устройства на сервере уже нет. Обновите список.',
    other: 'Панель входного сервера не выполнила запрос. Обновите список и повторите; если не выйдет — запустите настройку серверов этой пары.',
  };
  // The step each failure leads to: a button beside the advice.
  const steps = { host_key: 'provision', panel: 'provision', login: 'password', unreachable: 'retry', other: 'retry' };

  const panelPath = (deployment, path) => `/api/agent/${encodeURIComponent(deployment.id)}${path}`;

  function isRelayFailure(error, reason) {
    return error instanceof Quolt.ApiError && error.status === 503 && error.details.reason === reason;
  }

  // ---- the password question. One at a time: a second request that meets the refused login
  // while the owner is typing waits for the same answer.
  let asking = null;

  function askPassword(deployment) {
    if (asking) return asking.id === deployment.id ? asking.answer : Promise.resolve(false);
    const dialog = $('password-dialog');
    const input = $('entry-password');
    const error = $('password-error');
    $('password-about').textContent = `Пара «${deployment.name}», входной сервер ${deployment.entry}. `
      + 'Пароль нужен, чтобы сервис вошёл на сервер по SSH; он хранится только в памяти сервиса до «Забыть пароли» или его перезапуска.';
    input.value = '';
    error.textContent = '';
    const answer = new Promise((resolve) => {
      let stored = false;
      let sending = false;
      const submit = async (event) => {
        event.preventDefault();
        if (sending) return;
        if (!input.value) {
          error.textContent = 'Введите пароль.';
          input.focus();
          return;
        }
        const body = { id: deployment.id, entry_password: input.value };
        // Emptied before the request goes: whatever its answer, the page keeps no copy.
        input.value = '';
        sending = true;
        try {
          await Quolt.postJson('/api/session', body);
          stored = true;
        } catch (failure) {
          // A refused owner token brings the sign-in: the question goes with it.
          if (failure instanceof Quolt.ApiError && failure.status === 401) dialog.close();
          error.textContent = explain(failure).text;
        } finally {
          body.entry_password = null;
          sending = false;
        }
        if (stored) dialog.close();
        else if (dialog.open) input.focus();
      };
      const cancel = () => dialog.close();
      const closed = () => {
        input.value = '';
        $('password-form').removeEventListener('submit', submit);
        $('password-cancel').removeEventListener('click', cancel);
        dialog.removeEventListener('close', closed);
        asking = null;
        resolve(stored);
      };
      $('password-form').addEventListener('submit', submit);
      $('password-cancel').addEventListener('click', cancel);
      dialog.addEventListener('close', closed);
    });
    asking = { id: deployment.id, answer };
    dialog.showModal();
    input.focus();
    return answer;
  }

  // Runs one request for the pair; when the relay needs the password, asks for it and runs the
  // request once more. Whatever fails then is thrown for the caller to explain.
  async function withPassword(deployment, request) {
    try {
      return await request();
    } catch (error) {
      if (!isRelayFailure(error, 'login')) throw error;
      if (!(await askPassword(deployment))) throw error;
      return request();
    }
  }

  // One request to the pair's panel: GET without a body, POST with a JSON one. The reply is the
  // panel's own (a fetch Response).
  function call(deployment, method, path, body) {
    return withPassword(deployment, () => Quolt.api(method, panelPath(deployment, path), body));
  }

  // The advice for a failure, and the step it leads to. `refused` can give texts of the caller's
  // own for the panel's statuses.
  function explain(error, refused = {}) {
    if (!(error instanceof Quolt.ApiError)) return { text: 'Операция не выполнена. Повторите.', step: 'retry' };
    const { reason, status } = error.details;
    if (error.status === 503) {
      const known = Object.hasOwn(advice, reason) ? reason : 'other';
      return { text: advice[known], step: steps[known], reason: known };
    }
    if (error.status === 400 && reason === 'rejected') {
      const text = refused[status] || refusals[status] || refusals.other;
      return { text, step: status === 404 ? 'refresh' : null, reason: 'rejected' };
    }
    if (error.status === 0) return { text: error.message, step: 'retry' };
    // The service's own text when it sent one (it is written for the owner), never a bare status.
    const text = typeof error.details.error === 'string' ? error.details.error : 'Операция не выполнена. Повторите.';
    return { text, step: null };
  }

  // Shows a failure in `box`: the advice and a button for its step. `again` repeats what failed,
  // `refresh` reads the device list again, `refused` as for explain.
  function show(box, error, deployment, { again, refresh, refused } = {}) {
    if (error instanceof Quolt.ApiError && error.status === 401) {
      box.hidden = true;  // the sign-in shows it
      return;
    }
    if (!(error instanceof Quolt.ApiError)) console.warn(error);
    const { text, step, reason } = explain(error, refused);
    const buttons = el('div', { class: 'actions' });
    if (step === 'password' && again) {
      // Repeating the request asks for the password: after a refused login the service answers
      // at once, without trying the server again.
      buttons.append(el('button', { type: 'button', class: 'primary password', text: 'Ввести пароль', on: { click: again } }));
    } else if (step === 'provision') {
      const provision = Quolt.deploymentActions.find((action) => action.class === 'provision');
      if (provision) buttons.append(el('button', { type: 'button', class: 'primary provision', text: 'Настроить серверы', on: { click: () => provision.run(deployment) } }));
    } else if (step === 'retry' && again) {
      buttons.append(el('button', { type: 'button', class: 'retry', text: 'Повторить', on: { click: again } }));
    } else if (step === 'refresh' && refresh) {
      buttons.append(el('button', { type: 'button', class: 'retry', text: 'Обновить список', on: { click: refresh } }));
    }
    box.replaceChildren(el('p', { class: 'problem-text', text }), buttons.childElementCount ? buttons : null);
    box.dataset.reason = reason || '';
    box.hidden = false;
  }

  function hide(box) {
    box.replaceChildren();
    box.hidden = true;
    delete box.dataset.reason;
  }

  // "Забыть пароли": the service forgets every entry password it was given.
  $('forget-button').addEventListener('click', () => Quolt.run(async () => {
    await Quolt.postJson('/api/logout', {});
    Quolt.notify('Сервис забыл пароли серверов. При следующем обращении к серверу пароль спросят снова.');
  }));

  return { call, withPassword, show, hide, explain };
})();
