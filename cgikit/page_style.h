// The page style of a request: classic (the pages as they have always been
// written, byte for byte) or modern (the same pages in an accessible,
// responsive frame). The board program decides it once per request from
// conf.PageStyle, the Center from the site key DefaultPageStyle; until then
// pages are classic.
//
// A page is written once. The few places where a modern page differs are
// the helpers below; every one of them writes nothing (returns "") on a
// classic page, so classic bytes never change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the modern frame needs to know of the page.
struct ModernFrame {
  std::string lang = "en";   // <html lang>
  std::string charset;       // <meta charset>, "" for none
  std::string htmlBase;      // HtmlBasePath: the style sheet and the icon
  std::string realBase;      // RealBasePath: where sharpImage looks for drawings
  std::string title;         // page title, plain text (escaped when written)
  std::string description;   // meta description, plain text; "" for none
  std::string rootStyle;     // custom properties, already safe for CSS ("" none)
  bool noindex = false;      // pages no search engine should list
  std::string homeUrl;       // where a page without a way back of its own
                             // leads (raw URL; "" for htmlBase + "/")
};

// nullopt: classic pages. The frame is copied.
void setModernPages(const std::optional<ModernFrame>& frame);
bool modernPages();
const ModernFrame& modernFrame();

// "<!DOCTYPE html>" up to and including "<body>": meta charset, viewport,
// title, description, icon, the style sheet and the custom properties;
// headExtra goes before "</head>"; noindex adds the robots line whatever
// the frame says. Only on modern pages.
void modernHead(const std::string& headExtra = "", bool noindex = false);
// "</body></html>" of a modern page.
void modernTail();

// ---- the small differences inside a page (all "" on classic pages) ----

// Classic "onfocus='this.blur()' " (it keeps keyboard users from ever
// reaching a link); nothing on modern pages.
const char* blurOnFocus();
// " aria-label='TEXT'" with TEXT the visible label without its tags.
std::string fieldLabel(std::string_view labelHtml);
// " id='ID'" for a field that a <label for> names, and the label's opening tag.
std::string fieldId(std::string_view id);
std::string labelFor(std::string_view id);        // "<label for='ID'>" or ""
const char* labelEnd();                           // "</label>" or ""
// " class='NAME'": hooks of the style sheet (list columns, tables).
std::string styleClass(std::string_view name);
// The tag of a table's header cell: "td" classic, "th scope=col" modern;
// headerCellEnd closes it.
const char* headerCell();
const char* headerCellEnd();
// " alt='WORDS'" for an image that has none on classic pages.
std::string imageAlt(std::string_view words);
// Classic "onMouseOver=\"window.status=('TEXT'); return true;\"" (TEXT
// escaped for a JavaScript string in an attribute): the status-bar text of
// a link. Nothing on modern pages, which run no script of their own but the
// confirmation dialogs.
std::string statusOnHover(std::string_view text);
// A site image (a path under HtmlBasePath as the site's settings name it):
// on modern pages its SVG drawing when the site holds one beside it
// (icon/list.gif -> icon/list.svg, looked up under RealBasePath), so icons
// stay sharp on high-density screens; the path as given on classic pages
// and where there is no drawing. The drawing has the image's size.
std::string sharpImage(std::string_view path);
// Writes "<caption>TEXT</caption>" (TEXT escaped) on modern pages.
void tableCaption(std::string_view text);
// " aria-current='page'" for the current page of the pager.
const char* currentPage();


// ---- links where classic pages run a script ----

// Where a modern page with no destination of its own leads back to: the
// frame's homeUrl, else the site's front page (a raw URL).
std::string homeLink();
// A link target from the settings (a board's HomeUrl, BackUrl): as given on
// classic pages; on modern pages a javascript: URL becomes homeLink(). Raw:
// the caller escapes it for its context.
std::string settingLink(std::string_view url);
// A button that opens a page in a window of its own. Classic pages: a button
// in a form whose onclick runs the page's pop-up script (classicOnclick is
// already safe in a double-quoted attribute, classicStyle in a single-quoted
// one); modern pages: a link with the same words to a new tab (url raw,
// escaped here).
std::string newWindowButton(std::string_view label, std::string_view classicOnclick,
                            std::string_view url, std::string_view classicStyle);
// A link that looks like a button, with the button's words (label escaped),
// to url (raw, escaped here). For modern pages, where classic ones have a
// button that runs a script (Go Back, Close Window).
std::string linkButton(std::string_view label, std::string_view url);
// Classic " onclick='term()'": closes the Center's pop-up window when the
// page moves on; nothing on modern pages, which open no pop-up.
const char* closesPopup();

// ---- colours for CSS ----

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// "#rgb", "#rrggbb" or a colour name (any case); nullopt for anything else.
std::optional<Rgb> parseColor(std::string_view text);
// The colour as "#rrggbb", safe in any CSS context.
std::string cssColor(const Rgb& rgb);
// WCAG contrast ratio of two colours (1 to 21).
double contrastRatio(const Rgb& a, const Rgb& b);
// The text colour to show on `background`: `text` when it reaches 4.5:1,
// else black or white, whichever reads better. Unknown colours count as
// black text on a white background.
Rgb readableOn(std::string_view text, std::string_view background);
// A board length for CSS: "650" -> "650px", "90%" -> "90%"; `fallback` for
// anything else.
std::string cssLength(std::string_view text, std::string_view fallback);
