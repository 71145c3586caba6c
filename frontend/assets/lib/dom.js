// A very small renderer. Each component describes its element tree from its state with
// `h(...)`; after every state change the component's description is compared with the
// previous one and the DOM is brought in line with it. Nothing else writes to the DOM.
//
// Children are positional: a condition that is false leaves a hole (null) at its place,
// so an element keeps its DOM node for as long as it exists. That matters here: the
// status message must play its entrance animation only when it appears, the progress
// fill must glide from its old width, and a focused button must stay the same node.

const SVG_NS = 'http://www.w3.org/2000/svg';
const TEXT = '#text';

export function h(type, props, ...children) {
  return { type, props: props ?? {}, children: normalize(children) };
}

function normalize(children) {
  const out = [];
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false || child === true) out.push(null);
    else if (typeof child === 'object') out.push(child);
    else out.push({ type: TEXT, text: String(child) });
  }
  return out;
}

// Builds an element factory that puts the component's scope class on every element it
// creates; the component's style rules all name that class, so they reach only these.
export function scoped(scopeClass) {
  return (type, props, ...children) => {
    const own = props?.class;
    return h(type, { ...props, class: [scopeClass, ...(Array.isArray(own) ? own : [own])] }, ...children);
  };
}

export class Component {
  constructor(props) {
    this.props = props;
    this.state = {};
    this.alive = false;
  }

  // Merges `changes` into the state and renders at once, so the display follows every
  // stored value.
  setState(changes) {
    Object.assign(this.state, changes);
    if (this.alive) this.update();
  }

  render() {
    return null;
  }

  mounted() {}

  destroyed() {}

  update() {
    const next = normalize([this.render()]);
    patchChildren(this.parent, this.nodes, next, this.anchor, this.namespace);
    this.nodes = next;
    runMountedHooks();
  }
}

// Style sheets of the components, each added once to the document that shows them.
function ensureStyles(type) {
  const css = type.styles;
  if (!css) return;
  const doc = globalThis.document;
  if (doc.head.querySelector(`style[data-component="${type.name}"]`)) return;
  const style = doc.createElement('style');
  style.dataset.component = type.name;
  style.textContent = css;
  doc.head.appendChild(style);
}

// `mounted` hooks run once the whole tree of a render is in place.
let pendingMounted = [];

function runMountedHooks() {
  while (pendingMounted.length) {
    const batch = pendingMounted;
    pendingMounted = [];
    for (const instance of batch) if (instance.alive) instance.mounted();
  }
}

function isComponent(vnode) {
  return typeof vnode.type === 'function';
}

function firstNode(vnode) {
  if (!isComponent(vnode)) return vnode.dom;
  for (const child of vnode.instance.nodes) if (child) return firstNode(child);
  return vnode.instance.anchor;
}

function mount(vnode, parent, before, namespace) {
  const doc = globalThis.document;
  if (vnode.type === TEXT) {
    vnode.dom = doc.createTextNode(vnode.text);
    parent.insertBefore(vnode.dom, before);
    return;
  }
  if (isComponent(vnode)) {
    ensureStyles(vnode.type);
    const instance = new vnode.type(vnode.props);
    vnode.instance = instance;
    instance.parent = parent;
    instance.namespace = namespace;
    instance.anchor = doc.createComment(vnode.type.name);
    parent.insertBefore(instance.anchor, before);
    instance.alive = true;
    instance.nodes = normalize([instance.render()]);
    for (const child of instance.nodes) if (child) mount(child, parent, instance.anchor, namespace);
    pendingMounted.push(instance);
    return;
  }
  const ns = vnode.type === 'svg' ? SVG_NS : namespace;
  const el = ns ? doc.createElementNS(ns, vnode.type) : doc.createElement(vnode.type);
  vnode.dom = el;
  setProps(el, {}, vnode.props, Boolean(ns));
  for (const child of vnode.children) if (child) mount(child, el, null, ns);
  parent.insertBefore(el, before);
}

function unmount(vnode, removeNode) {
  if (isComponent(vnode)) {
    const instance = vnode.instance;
    instance.alive = false;
    instance.destroyed();
    for (const child of instance.nodes) if (child) unmount(child, removeNode);
    if (removeNode) instance.anchor.remove();
    return;
  }
  if (vnode.children) for (const child of vnode.children) if (child) unmount(child, false);
  if (removeNode) vnode.dom.remove();
}

function sameKind(a, b) {
  return a.type === b.type;
}

function patch(oldNode, newNode, namespace) {
  if (newNode.type === TEXT) {
    newNode.dom = oldNode.dom;
    if (oldNode.text !== newNode.text) newNode.dom.data = newNode.text;
    return;
  }
  if (isComponent(newNode)) {
    const instance = oldNode.instance;
    newNode.instance = instance;
    instance.props = newNode.props;
    instance.update();
    return;
  }
  const el = oldNode.dom;
  newNode.dom = el;
  const ns = newNode.type === 'svg' ? SVG_NS : namespace;
  setProps(el, oldNode.props, newNode.props, Boolean(ns));
  patchChildren(el, oldNode.children, newNode.children, null, ns);
}

// Walks the positions from the last to the first, so that the node after the current
// position is always settled and serves as the insertion point.
function patchChildren(parent, oldList, newList, end, namespace) {
  let next = end;
  for (let i = Math.max(oldList.length, newList.length) - 1; i >= 0; i--) {
    const oldNode = oldList[i] ?? null;
    const newNode = newList[i] ?? null;
    if (oldNode && newNode && sameKind(oldNode, newNode)) {
      patch(oldNode, newNode, namespace);
    } else {
      if (newNode) mount(newNode, parent, next, namespace);
      if (oldNode) unmount(oldNode, true);
    }
    if (newNode) next = firstNode(newNode);
  }
}

// Properties that live on the element rather than in its attributes; they are compared
// with the element's current value, since the user can change them (a ticked checkbox).
const LIVE_PROPERTIES = new Set(['checked', 'value', 'disabled']);

function className(value) {
  return (Array.isArray(value) ? value : [value]).filter(Boolean).join(' ');
}

function setProps(el, oldProps, newProps, isSvg) {
  for (const key of Object.keys(oldProps)) {
    if (!(key in newProps)) setProp(el, key, undefined, isSvg);
  }
  for (const [key, value] of Object.entries(newProps)) {
    if (LIVE_PROPERTIES.has(key) || oldProps[key] !== value) setProp(el, key, value, isSvg);
  }
}

function setProp(el, key, value, isSvg) {
  if (key.startsWith('on')) {
    el[key] = value ?? null;
  } else if (LIVE_PROPERTIES.has(key)) {
    if (el[key] !== value) el[key] = key === 'value' ? (value ?? '') : Boolean(value);
  } else if (key === 'class') {
    const text = className(value);
    if (isSvg) el.setAttribute('class', text);
    else el.className = text;
  } else if (key === 'style') {
    el.style.cssText = typeof value === 'object' && value !== null
      ? Object.entries(value).map(([name, v]) => `${name}: ${v}`).join('; ')
      : (value ?? '');
  } else if (value === undefined || value === null || value === false) {
    el.removeAttribute(key);
  } else {
    el.setAttribute(key, value === true ? '' : String(value));
  }
}

// Mounts a root component into `container` and returns a handle to take it down again.
export function mountRoot(type, props, container) {
  const vnode = h(type, props);
  mount(vnode, container, null, null);
  runMountedHooks();
  return {
    instance: vnode.instance,
    unmount() {
      unmount(vnode, true);
    },
  };
}
