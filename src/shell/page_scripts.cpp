/*
 * Keeps two page scripts as compile-time constants and hands them out as string views. Each begins
 * with one helper that POSTs a command's JSON arguments to the scheme's ipc path, resolving with
 * the parsed reply on an OK status and rejecting with it otherwise; an empty reply parses as null.
 */
#include "shell/page_scripts.hpp"

namespace forklume_lib::shell {

namespace {

// Shared head of both scripts: a page call that needs nothing from the page's bundle.
#define FK_CALL                                                                                   \
    "const call = (command, args) => fetch('forklume://localhost/ipc/' + encodeURIComponent(command), {" \
    "method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(args)})"  \
    ".then(async (r) => { const t = await r.text(); const v = t ? JSON.parse(t) : null;"          \
    " if (r.ok) return v; throw v; });\n"

// alert and confirm stay configurable and writable so the page can replace them again; alert drops
// a failed call, while confirm returns the call's promise and sends a title only when
// options.title is a string.
constexpr std::string_view DIALOG_SCRIPT = "(() => {\n" FK_CALL R"js(
  const text = (message) => (message === undefined ? '' : String(message));
  Object.defineProperty(window, 'alert', {
    configurable: true, writable: true,
    value: (message) => { call('plugin:dialog|message', {message: text(message)}).catch(() => {}); },
  });
  Object.defineProperty(window, 'confirm', {
    configurable: true, writable: true,
    value: (message, options) => {
      const title = options && typeof options.title === 'string' ? {title: options.title} : {};
      return call('plugin:dialog|confirm', {message: text(message), ...title});
    },
  });
})();
)js";

// The composed path finds links inside shadow roots, with closest() on the target as the fallback;
// unparsable, same-origin or other-scheme links stay with the page.
constexpr std::string_view OPENER_SCRIPT = "(() => {\n" FK_CALL R"js(
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    let anchor = path.find((el) => el instanceof Element && el.localName === 'a');
    if (!anchor && e.target instanceof Element) anchor = e.target.closest('a');
    if (!anchor || !anchor.href) return;
    if (!(anchor.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(anchor.href, window.location.href); } catch { return; }
    if (url.origin === window.location.origin || !schemes.includes(url.protocol)) return;
    e.preventDefault();
    call('plugin:opener|open_url', {url: url.href}).catch((err) => console.error(err));
  });
})();
)js";

#undef FK_CALL

}  // namespace

// Both views point at static constants, so they stay valid for the whole run.
std::string_view dialog_page_script() { return DIALOG_SCRIPT; }
std::string_view opener_page_script() { return OPENER_SCRIPT; }

}  // namespace forklume_lib::shell
