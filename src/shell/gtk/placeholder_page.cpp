#include "shell/gtk/placeholder_page.h"

namespace qm::shell::gtk {

namespace {

constexpr std::string_view kProduct = "{{product}}";
constexpr std::string_view kVersion = "{{version}}";

constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>{{product}}</title>
<style>
  :root { color-scheme: light dark; font-family: system-ui, sans-serif; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center; }
  main { text-align: center; padding: 2rem; }
  h1 { margin: 0 0 0.25rem; font-size: 2rem; font-weight: 600; }
  .version { margin: 0 0 1.5rem; opacity: 0.7; }
</style>
</head>
<body>
<main>
<h1>{{product}}</h1>
<p class="version">Version {{version}}</p>
<p>The window is running, but the front end is not built yet.</p>
</main>
</body>
</html>
)html";

// The page's style sheet is an inline `<style>` element, so it needs 'unsafe-inline' for styles;
// everything else falls back to 'none'.
constexpr std::string_view kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Works byte by byte and leaves UTF-8 sequences whole, since the five escaped characters are
// ASCII. For example, `A&B` becomes `A&amp;B`.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view marker, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains its own marker cannot
  // make this loop endlessly.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

}  // namespace

std::string placeholder_page(std::string_view product, std::string_view version) {
  std::string page(kPage);
  replace_all(page, kProduct, escape_html(product));
  replace_all(page, kVersion, escape_html(version));
  return page;
}

std::string_view placeholder_page_policy() { return kPolicy; }

}  // namespace qm::shell::gtk
