'use strict';

// The panel's own page. Everything shown is built with createElement/textContent: device names and
// server texts never become markup.

const TOKEN_KEY = 'quolt-panel-token';
const REFRESH_MS = 15000;
const KIND_LABEL = { awg: 'AmneziaWG', wg: 'WireGuard', happ: 'Happ' };
const KIND_HINT = {
  awg: 'Отсканируйте код в приложении AmneziaVPN или AmneziaWG либо скачайте профиль.',
  wg: 'Отсканируйте код в приложении WireGuard либо скачайте профиль.',
  happ: 'Отсканируйте код в Happ или скопируйте ссылку ниже.',
};

const COLUMNS = ['Устройство', 'Тип', 'Адрес', 'Создано', 'Рукопожатие', 'Трафик ↓ / ↑', 'Состояние', 'Действия'];

const $ = (id) => document.getElementById(id);
let token = sessionStorage.getItem(TOKEN_KEY) || '';
let timer = null;
let busy = false;
let qrUrl = null;
let qrDevice = null;

class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

async function api(path, { body, blob } = {}) {
  const init = { method: 'GET', headers: { Authorization: 'Bearer ' + token }, cache: 'no-store' };
  if (body !== undefined) {
    init.method = 'POST';
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, 'Панель не отвечает. Проверьте соединение.');
  }
  if (res.status === 401) {
    showLogin('Токен не подошёл. Введите его снова.');
    throw new ApiError(401, 'Нужен токен панели');
  }
  if (!res.ok) {
    let text = 'Ошибка ' + res.status;
    try {
      const data = await res.json();
      if (data && typeof data.error === 'string') text = data.error;
    } catch { /* not JSON: keep the status */ }
    throw new ApiError(res.status, text);
  }
  return blob ? res.blob() : res.json();
}

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function say(text, kind = 'ok') {
  const box = $('message');
  box.textContent = text;
  box.className = text ? kind : '';
}

function plural(n, one, few, many) {
  const m10 = n % 10, m100 = n % 100;
  if (m10 === 1 && m100 !== 11) return one;
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return few;
  return many;
}

function duration(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  if (s < 60) return s + ' с';
  if (s < 3600) return Math.floor(s / 60) + ' мин';
  if (s < 86400) return Math.floor(s / 3600) + ' ч ' + Math.floor((s % 3600) / 60) + ' мин';
  return Math.floor(s / 86400) + ' дн ' + Math.floor((s % 86400) / 3600) + ' ч';
}

function ago(seconds) {
  return seconds < 10 ? 'только что' : duration(seconds) + ' назад';
}

function bytes(n) {
  const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'];
  let value = n, i = 0;
  while (value >= 1024 && i < units.length - 1) { value /= 1024; i += 1; }
  return (i === 0 ? value : value.toFixed(value < 10 ? 1 : 0)) + ' ' + units[i];
}

function date(epoch) {
  return new Date(epoch * 1000).toLocaleString('ru-RU', { dateStyle: 'short', timeStyle: 'short' });
}

// --- login -----------------------------------------------------------------------------------

function showLogin(error) {
  token = '';
  sessionStorage.removeItem(TOKEN_KEY);
  clearInterval(timer);
  timer = null;
  $('app').hidden = true;
  $('logout').hidden = true;
  $('login').hidden = false;
  $('login-error').textContent = error || '';
  $('token').value = '';
  $('token').focus();
}

async function start() {
  $('login').hidden = true;
  $('app').hidden = false;
  $('logout').hidden = false;
  await refresh();
  clearInterval(timer);
  timer = setInterval(() => {
    if (document.visibilityState === 'visible' && !busy) refresh();
  }, REFRESH_MS);
}

// --- status ----------------------------------------------------------------------------------

function card(title, value, state, detail) {
  const box = el('div', null, 'card ' + state);
  box.append(el('div', title, 'card-title'), el('div', value, 'card-value'));
  if (detail) box.append(el('div', detail, 'card-detail'));
  return box;
}

function ingressCard(title, info, detail) {
  if (!info.present) return card(title, 'не установлен', 'off');
  return card(title, info.running ? 'работает' : 'остановлен', info.running ? 'good' : 'bad', detail);
}

function renderStatus(s) {
  const cards = [];
  const ing = s.ingresses;
  cards.push(ingressCard('AmneziaWG', ing.awg));
  cards.push(ingressCard('WireGuard', ing.wg, ing.wg.present ? 'UDP ' + ing.wg.port + ', ' + ing.wg.subnet : ''));
  cards.push(ingressCard('Happ', ing.happ, ing.happ.present ? 'TCP ' + ing.happ.port + ', ' + ing.happ.sni : ''));

  const link = s.link;
  if (link.kind === 'awg') {
    const value = link.handshake_age === null ? 'рукопожатий нет' : 'рукопожатие ' + ago(link.handshake_age);
    cards.push(card('Связь с выходным сервером', value, link.up ? 'good' : 'bad', 'AmneziaWG, awg1'));
  } else if (link.kind === 'ssh') {
    cards.push(card('Связь с выходным сервером', link.up ? 'работает' : 'не работает (' + link.service + ')',
      link.up ? 'good' : 'bad', 'SSH-туннель, tun31'));
  } else {
    cards.push(card('Связь с выходным сервером', 'не настроена', 'off'));
  }

  const r = s.routing;
  cards.push(card('Маршрутизация', r.ok ? 'в порядке' : 'сбой', r.ok ? 'good' : 'bad',
    'проверка каждую минуту: ' + (r.timer === 'active' ? 'включена' : 'выключена')));

  const list = s.ip_list;
  if (list) {
    const n = list.networks;
    const value = n === null ? 'повреждён' : n.toLocaleString('ru-RU') + ' ' + plural(n, 'сеть', 'сети', 'сетей');
    cards.push(card('Список российских сетей', value, n === null ? 'bad' : 'good',
      'обновлён ' + ago(list.age) + ', ' + bytes(list.bytes) +
      (r.updater === 'active' ? '; ежедневное обновление включено' : '; ежедневное обновление выключено')));
  } else {
    cards.push(card('Список российских сетей', 'отсутствует', 'bad'));
  }
  cards.push(card('Сервер работает', s.uptime === null ? 'неизвестно' : duration(s.uptime), 'plain'));
  $('status').replaceChildren(...cards);

  const select = $('new-kind');
  const chosen = select.value;
  const options = ['awg', 'wg', 'happ'].filter((k) => ing[k].can_create).map((k) => {
    const option = el('option', KIND_LABEL[k]);
    option.value = k;
    return option;
  });
  select.replaceChildren(...options);
  if (options.some((o) => o.value === chosen)) select.value = chosen;
  select.disabled = options.length === 0;
  $('create-button').disabled = options.length === 0;
}

// --- devices ---------------------------------------------------------------------------------

function button(text, className, action) {
  const b = el('button', text, className);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

function renderDevices(data) {
  const rows = data.devices.map((d) => {
    const tr = el('tr');
    tr.dataset.name = d.name;
    if (!d.enabled) tr.className = 'disabled';
    const name = el('td', d.name, 'name');
    if (d.broken) name.append(el('span', 'профиль повреждён', 'tag bad'));
    const handshake = d.handshake ? ago(data.now - d.handshake) : (d.kind === 'happ' ? '—' : 'не было');
    const traffic = d.rx === null ? '—' : bytes(d.tx) + ' / ' + bytes(d.rx);
    const state = el('td');
    state.append(el('span', d.enabled ? 'включено' : 'выключено', 'tag ' + (d.enabled ? 'good' : 'off')));
    const actions = el('td', null, 'actions');
    actions.append(
      button('QR', 'qr', () => showQr(d)),
      button('Скачать', 'download', () => download(d)),
      button(d.enabled ? 'Выключить' : 'Включить', 'toggle', () => toggle(d)),
      button('Отозвать', 'revoke danger', () => revoke(d)),
    );
    const cells = [name, el('td', KIND_LABEL[d.kind] || d.kind), el('td', d.address || '—'),
      el('td', date(d.created)), el('td', handshake), el('td', traffic), state, actions];
    // Narrow screens show each row as a card; the cells then carry their column's title.
    cells.forEach((cell, i) => { cell.dataset.label = COLUMNS[i]; });
    tr.append(...cells);
    return tr;
  });
  $('device-rows').replaceChildren(...rows);
  $('empty').hidden = rows.length > 0;
  $('devices').hidden = rows.length === 0;
  const on = data.devices.filter((d) => d.enabled).length;
  $('device-count').textContent = rows.length ? '(' + rows.length + ', включено ' + on + ')' : '';
}

async function refresh() {
  try {
    const [status, devices] = await Promise.all([api('/api/status'), api('/api/devices')]);
    renderStatus(status);
    renderDevices(devices);
  } catch (e) {
    if (e.status !== 401) say(e.message, 'error');
  }
}

async function act(work) {
  if (busy) return;
  busy = true;
  document.body.classList.add('busy');
  try {
    await work();
  } catch (e) {
    if (e.status !== 401) say(e.message, 'error');
  } finally {
    busy = false;
    document.body.classList.remove('busy');
  }
}

function create(event) {
  event.preventDefault();
  const name = $('new-name').value.trim();
  const kind = $('new-kind').value;
  act(async () => {
    const device = await api('/api/update', { body: { name, kind } });
    say(device.new ? 'Устройство «' + name + '» создано.' : 'Устройство «' + name + '» уже было.');
    $('new-name').value = '';
    await refresh();
    await showQr(device);
  });
}

function toggle(device) {
  act(async () => {
    await api('/api/update', { body: { name: device.name, enabled: !device.enabled } });
    say('Устройство «' + device.name + '» ' + (device.enabled ? 'выключено.' : 'включено.'));
    await refresh();
  });
}

function revoke(device) {
  if (!window.confirm('Отозвать устройство «' + device.name + '»? Его профиль перестанет работать навсегда.')) return;
  act(async () => {
    await api('/api/revoke', { body: { name: device.name } });
    say('Устройство «' + device.name + '» отозвано.');
    await refresh();
  });
}

function profilePath(device, form) {
  return '/api/profile/' + encodeURIComponent(device.name) + '/' + form;
}

async function download(device) {
  const blob = await api(profilePath(device, 'conf'), { blob: true }).catch((e) => {
    if (e.status !== 401) say(e.message, 'error');
    return null;
  });
  if (!blob) return;
  const url = URL.createObjectURL(new Blob([blob], { type: 'application/octet-stream' }));
  const a = el('a');
  a.href = url;
  a.download = device.name + (device.kind === 'happ' ? '.txt' : '.conf');
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

async function showQr(device) {
  try {
    const image = await api(profilePath(device, 'qr'), { blob: true });
    if (qrUrl) URL.revokeObjectURL(qrUrl);
    qrUrl = URL.createObjectURL(image);
    qrDevice = device;
    $('qr-title').textContent = 'Профиль «' + device.name + '» (' + (KIND_LABEL[device.kind] || device.kind) + ')';
    $('qr-hint').textContent = KIND_HINT[device.kind] || '';
    $('qr-image').src = qrUrl;
    const link = $('qr-link');
    link.hidden = device.kind !== 'happ';
    link.value = '';
    if (device.kind === 'happ') {
      const blob = await api(profilePath(device, 'conf'), { blob: true });
      link.value = (await blob.text()).trim();
    }
    if (!$('qr-dialog').open) $('qr-dialog').showModal();
  } catch (e) {
    if (e.status !== 401) say(e.message, 'error');
  }
}

function closeQr() {
  $('qr-dialog').close();
}

document.addEventListener('DOMContentLoaded', () => {
  $('login-form').addEventListener('submit', (event) => {
    event.preventDefault();
    token = $('token').value.trim();
    if (!token) return;
    sessionStorage.setItem(TOKEN_KEY, token);
    start();
  });
  $('logout').addEventListener('click', () => { say(''); showLogin(''); });
  $('create-form').addEventListener('submit', create);
  $('qr-close').addEventListener('click', closeQr);
  $('qr-download').addEventListener('click', () => { if (qrDevice) download(qrDevice); });
  $('qr-link').addEventListener('focus', (event) => event.target.select());
  $('qr-dialog').addEventListener('close', () => {
    $('qr-image').removeAttribute('src');
    if (qrUrl) URL.revokeObjectURL(qrUrl);
    qrUrl = null;
    qrDevice = null;
  });
  if (token) start(); else showLogin('');
});
