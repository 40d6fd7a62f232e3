// The page's one style sheet, rendered as a style element by the app frame.
export const STYLE_SHEET = `
:root {
  --bg: hsl(210,40%,98%);
  --card: hsl(0,0%,100%);
  --border: hsl(214.3,31.8%,91.4%);
  --input: hsl(214.3,31.8%,91.4%);
  --primary: hsl(222.2,47.4%,11.2%);
  --primary-fg: hsl(210,40%,98%);
  --secondary: hsl(210,40%,96.1%);
  --secondary-fg: hsl(222.2,47.4%,11.2%);
  --muted: hsl(215.4,16.3%,46.9%);
  --danger: hsl(0,72%,45%);
  --ring: hsl(222.2,84%,4.9%);
  --focus: hsl(221,83%,53%);
  --radius: 0.5rem;
  /* Without blur: the window paints in software, and a blurred shadow under every card
     cost a fifth of a scan's time in repaints while its counts and rows changed. */
  --shadow-sm: 0 1px 0 0 rgb(0 0 0/.07);
  --font: ui-sans-serif,system-ui,-apple-system,sans-serif;
}
*, *::before, *::after { box-sizing: border-box; }
html, body { height: 100%; }
body {
  font-family: var(--font);
  font-size: 14px;
  line-height: 1.5;
  color: hsl(222.2,84%,4.9%);
  background: var(--bg);
  margin: 0;
  min-height: 100%;
  -webkit-font-smoothing: antialiased;
  -moz-osx-font-smoothing: grayscale;
}
/* A mid blue: at least 3:1 against the page, the cards, the secondary buttons and the
   dark primary buttons alike, and set off from the control by a gap. */
:focus-visible { outline: 2px solid var(--focus); outline-offset: 2px; }
.visually-hidden {
  position: absolute;
  width: 1px;
  height: 1px;
  margin: -1px;
  padding: 0;
  overflow: hidden;
  clip: rect(0 0 0 0);
  white-space: nowrap;
  border: 0;
}
h2 { font-size: 15px; font-weight: 600; color: hsl(222.2,84%,4.9%); margin: 0 0 12px; }
p { margin: 0 0 8px; }
input, select {
  width: 100%;
  padding: 8px 12px;
  border: 1px solid var(--input);
  border-radius: var(--radius);
  font-size: 13px;
  background: var(--card);
  color: inherit;
  outline: none;
  transition: border-color .15s, box-shadow .15s;
}
input:focus, select:focus {
  border-color: var(--ring);
  box-shadow: 0 0 0 2px hsl(222.2 84% 4.9% / .08);
}
/* The engines' own placeholder grey (WebKitGTK's reaches 2.3:1) is too pale for text. */
input::placeholder { color: var(--muted); opacity: 1; }
input[type=checkbox], input[type=number] { width: auto; }
input[type=checkbox] { accent-color: var(--primary); }
label { display: block; font-size: 12px; font-weight: 500; margin-bottom: 4px; color: hsl(222.2,47.4%,11.2%); }
.field { margin-bottom: 14px; }
.btn {
  display: inline-flex;
  align-items: center;
  gap: 6px;
  padding: 8px 16px;
  border: 1px solid transparent;
  border-radius: var(--radius);
  font-size: 13px;
  font-weight: 500;
  cursor: pointer;
  white-space: nowrap;
  transition: background .15s, opacity .15s;
}
/* An unavailable button is dimmed by mixing its colours toward the card, not by
   opacity: opacity would fade the focus ring of a working button, which keeps the
   focus, to well below 3:1. */
.btn:disabled, .btn[aria-disabled=true] { cursor: not-allowed; }
.btn-primary { background: var(--primary); color: var(--primary-fg); }
.btn-primary:disabled, .btn-primary[aria-disabled=true] {
  background: color-mix(in srgb, var(--primary) 40%, var(--card));
  color: color-mix(in srgb, var(--primary-fg) 40%, var(--card));
}
.btn-primary:hover:not(:disabled):not([aria-disabled=true]) { opacity: .88; }
.btn-secondary { background: var(--secondary); color: var(--secondary-fg); border-color: var(--border); }
.btn-secondary:disabled, .btn-secondary[aria-disabled=true] {
  background: color-mix(in srgb, var(--secondary) 40%, var(--card));
  color: color-mix(in srgb, var(--secondary-fg) 40%, var(--card));
  border-color: color-mix(in srgb, var(--border) 40%, var(--card));
}
.btn-secondary:hover:not(:disabled):not([aria-disabled=true]) { background: var(--border); }
.card {
  background: var(--card);
  border: 1px solid var(--border);
  border-radius: var(--radius);
  padding: 20px 24px;
  margin-bottom: 14px;
  box-shadow: var(--shadow-sm);
}
.header {
  background: var(--card);
  border-bottom: 1px solid var(--border);
  padding: 0 24px;
  height: 56px;
  display: flex;
  align-items: center;
  justify-content: space-between;
  box-shadow: var(--shadow-sm);
}
.header-brand { display: flex; align-items: center; gap: 10px; }
.header-brand svg { color: var(--primary); }
.header-title { margin: 0; font-size: 15px; font-weight: 700; color: hsl(222.2,84%,4.9%); }
.header-sub { font-size: 11px; color: var(--muted); font-weight: 500; }
.tabs { display: flex; border-bottom: 1px solid var(--border); margin-bottom: 24px; gap: 0; }
.tab {
  padding: 12px 16px;
  cursor: pointer;
  font-size: 13px;
  font-weight: 500;
  color: var(--muted);
  border-bottom: 2px solid transparent;
  margin-bottom: -1px;
  transition: color .15s;
}
.tab:hover { color: hsl(222.2,84%,4.9%); }
.tab.active { color: var(--primary); border-bottom-color: var(--primary); }
.settings-tabs { display: flex; gap: 6px; margin-bottom: 18px; }
.settings-tab {
  padding: 6px 14px;
  border-radius: var(--radius);
  cursor: pointer;
  font-size: 12px;
  font-weight: 500;
  background: var(--secondary);
  color: var(--secondary-fg);
  border: 1px solid var(--border);
  transition: background .15s;
}
.settings-tab:hover { background: var(--border); }
.settings-tab.active { background: var(--primary); border-color: var(--primary); color: var(--primary-fg); }
.alert { padding: 10px 14px; border-radius: var(--radius); font-size: 13px; margin-bottom: 12px; border: 1px solid; }
.alert-error { background: hsl(0,86%,97%); color: hsl(0,72%,45%); border-color: hsl(0,86%,88%); }
.alert-success { background: hsl(142,76%,96%); color: hsl(142,72%,29%); border-color: hsl(142,76%,80%); }
.alert-info { background: hsl(214,100%,97%); color: hsl(214,80%,40%); border-color: hsl(214,100%,88%); }
.alert-warning { background: hsl(48,100%,96%); color: hsl(32,81%,29%); border-color: hsl(48,97%,77%); }
.file-list {
  border: 1px solid var(--border);
  border-radius: var(--radius);
  max-height: 240px;
  overflow-y: auto;
  background: var(--card);
}
.file-item {
  display: flex;
  align-items: center;
  gap: 8px;
  padding: 7px 12px;
  font-size: 12px;
  border-bottom: 1px solid var(--border);
}
.file-item:last-child { border-bottom: none; }
.study-row {
  display: flex;
  align-items: flex-start;
  gap: 10px;
  padding: 9px 12px;
  border-bottom: 1px solid var(--border);
}
.study-row:last-child { border-bottom: none; }
.study-row input[type=checkbox] { margin-top: 2px; }
.chip { display: inline-block; padding: 2px 8px; border-radius: 99px; font-size: 11px; font-weight: 500; }
.chip-ok { background: hsl(142,76%,92%); color: hsl(142,72%,29%); }
.chip-fail { background: hsl(0,86%,94%); color: hsl(0,72%,45%); }
.badge-connected {
  font-size: 11px;
  background: hsl(142,76%,92%);
  color: hsl(142,72%,29%);
  padding: 3px 10px;
  border-radius: 99px;
  font-weight: 500;
}
.badge-disconnected {
  font-size: 11px;
  background: hsl(210,40%,94%);
  /* Darker than --muted, which reaches only 4.1:1 on this background. */
  color: hsl(215.4,19%,40%);
  padding: 3px 10px;
  border-radius: 99px;
  font-weight: 500;
}
.row { display: flex; gap: 10px; align-items: flex-start; }
.row > * { flex: 1; }
.muted { color: var(--muted); font-size: 12px; }
.main { max-width: 740px; margin: 0 auto; padding: 28px 24px; }
.spinner {
  display: inline-block;
  width: 13px;
  height: 13px;
  border: 2px solid currentColor;
  border-top-color: transparent;
  border-radius: 50%;
  animation: spin .6s linear infinite;
}
@keyframes spin { to { transform: rotate(360deg); } }
`;
