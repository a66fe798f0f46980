// The message, adapter and served-name facets of this node.
#include "base/json/json.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "core/adapter/manifest.h"
#include "core/adapter/registry.h"
#include "core/adapter/served_paths.h"
#include "core/mail/message_lookup.h"
#include "core/protocol/event.h"
#include "service/web/docs_tree.h"
#include "service/web/file_answers.h"
#include "service/web/message_record.h"
#include "service/web/page_text.h"
#include "service/web/routing.h"

namespace kiv::web {
namespace {

// Looks for a parameter named exactly "json", with or without a value: "a=1&json" and "json=0"
// both match, "jsonx=1" does not. Names are compared raw, without percent-decoding.
bool wants_json(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (piece.substr(0, piece.find('=')) == "json") return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

std::string message_html(const std::string& id, const mail::ResolvedMessage& message,
                         const std::string& body) {
  // `id` goes into the page as it is, so a caller must have checked it with is_short_id first, as
  // message_page does. The other texts come from messages and are escaped here.
  std::string page = fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Message {0}</title></head>"
      "<body><h1>Message {0}</h1><p>from <code>{1}</code> to <code>{2}</code></p>",
      id, escape_html(message.from_id), escape_html(message.owner));
  if (message.reply_to) {
    const std::string reply = escape_html(*message.reply_to);
    // The link is relative so that it keeps the node prefix the page was reached under: from
    // "/beta/m/A" it leads to "/beta/m/B".
    page += fmt::format("<p>in reply to <a href=\"../m/{0}\"><code>{0}</code></a></p>", reply);
  }
  page += fmt::format("<pre>{}</pre>", escape_html(body));
  if (!message.attachments.empty()) {
    page += "<h2>Attachments</h2><ul>";
    for (const protocol::AttachmentRef& attachment : message.attachments) {
      page += fmt::format("<li><a href=\"{}\">{}</a> ({} bytes)</li>", escape_html(attachment.url),
                          escape_html(attachment.name), attachment.bytes);
    }
    page += "</ul>";
  }
  return page + "</body></html>\n";
}

// Where an adapter's manifest and documents are: beside its record for a copy, and in the folder
// that it was added from for one read in place, while it stays added.
Path adapter_dir_of(const Home& home, const std::string& adapter) {
  // A record that does not load, is inactive or is not a pointer falls through to the adapter's
  // folder under the home.
  const auto record = adapter::load_record(home, adapter);
  if (record && record->active && record->mode == adapter::RecordMode::pointer) {
    return Path(record->source_dir);
  }
  return home.adapters_dir() / adapter;
}

Resolved adapter_docs(const Home& home, const std::string& adapter, std::string_view docs_rest,
                      std::string_view path, const std::optional<std::string>& query, bool head) {
  const Path dir = adapter_dir_of(home, adapter);
  // A missing manifest, one that does not parse, one without a docs_dir and a docs_dir that does
  // not resolve all give this same 404.
  const auto missing = [&] {
    return text_line(404, fmt::format("NOT_FOUND: facet a adapter {} docs\n", adapter), head);
  };
  const auto text = os::read_file(dir / "manifest.toml");
  if (!text) return missing();
  const auto manifest = adapter::Manifest::from_toml_str(*text);
  if (!manifest || !manifest->adapter.docs_dir) return missing();
  const auto docs = adapter::resolve_adapter_docs_dir(dir, adapter, *manifest->adapter.docs_dir);
  if (!docs) return missing();
  // The bare "docs" address is redirected to the form with a trailing slash, because a browser
  // resolves relative links against the last slash and would otherwise look beside the directory
  // instead of in it.
  if (!docs_rest.empty() || path.ends_with('/')) return planned(*docs, docs_rest, head);
  return redirect_directory(path, query);
}

// The tail's first segment, decoded, and the raw rest after its slash.
std::pair<std::optional<std::string>, std::string_view> first_segment(std::string_view tail) {
  // "x/docs/a" gives "x" and "docs/a"; "x" alone gives "x" and an empty rest. The first part is
  // empty as an optional when the segment does not decode, which callers answer with 400.
  const auto slash = tail.find('/');
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
  return {route_segment(tail.substr(0, slash)), rest};
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands that the replacements bring in are not escaped
  // again: "a<b" becomes "a&lt;b".
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string shown_body(std::string_view text) {
  const auto event = protocol::parse_event(text);
  return event ? event->body : std::string(text);
}

Resolved message_page(const Home& home, std::string_view tail,
                      const std::optional<std::string>& query, bool head) {
  // Only the first segment counts; whatever follows a slash after the id is ignored.
  const auto id = route_segment(tail.substr(0, tail.find('/')));
  if (!id) return text_line(400, "BAD_PATH: expected one message-id segment\n", head);
  const auto not_found = [&] {
    return text_line(404, fmt::format("NOT_FOUND: message {}\n", *id), head);
  };
  // A text that cannot be an id is turned away before the mail is searched, with the same 404 as
  // an unknown message.
  if (!mail::is_short_id(*id)) return not_found();
  // The page shows what arrived here, and none of what this node's endpoints sent to others.
  const auto resolution = mail::resolve_detail_in(home, *id, mail::Copies::received);
  // The result has two layers: the outer one fails when reading goes wrong, which is a 500, and
  // the inner one when the lookup finds no message to show, which is a 404.
  if (!resolution) {
    return text_line(500, fmt::format("MESSAGE_READ_FAIL: {}\n", resolution.error()), head);
  }
  if (!*resolution) {
    // The cause goes to the report only; the client sees the plain 404.
    os::report("MSG_FACET_MISS: {}", resolution->error().describe());
    return not_found();
  }
  const mail::ResolvedMessage& message = **resolution;
  if (wants_json(query)) {
    // The wrapping type selects the shape that writes "reply_to" as null instead of leaving it
    // out.
    const MessagePageRecord page{message_record(message)};
    return response(200, "application/json", json::write(page), head);
  }
  const std::string body = shown_body(message.body);
  return response(200, "text/html; charset=utf-8", message_html(*id, message, body), head);
}

Resolved adapter_page(const Home& home, const ServingRegistry& registry, std::string_view tail,
                      std::string_view path, const std::optional<std::string>& query, bool head) {
  const auto [adapter, remainder] = first_segment(tail);
  if (!adapter) return text_line(400, "BAD_PATH: expected one adapter segment\n", head);
  // Tested before the registry, so "docs" under an adapter means its documentation even when an
  // entry is served for that adapter. "docsx" does not match and goes on to the entries.
  if (remainder == "docs" || remainder.starts_with("docs/")) {
    // Cuts the five characters of "docs/": "docs/guide/a" leaves "guide/a".
    const std::string_view docs_rest = remainder == "docs" ? "" : remainder.substr(5);
    return adapter_docs(home, *adapter, docs_rest, path, query, head);
  }
  for (const ServedEntry& entry : registry.entries) {
    // The first entry of the adapter in registry order answers; later ones are not reached by this
    // address.
    if (entry.adapter == *adapter) return serve_entry(home, entry, remainder, path, query, head);
  }
  return text_line(404, fmt::format("NOT_FOUND: facet a adapter {}\n", *adapter), head);
}

Resolved reference_page(const Home& home, const ServingRegistry& registry, std::string_view tail,
                        std::string_view path, const std::optional<std::string>& query, bool head) {
  const auto [name, remainder] = first_segment(tail);
  if (!name) return text_line(400, "BAD_PATH: expected one served-name segment\n", head);
  // Compares the decoded name but passes the remainder on raw, as serve_entry expects it.
  for (const ServedEntry& entry : registry.entries) {
    if (entry.served_name == *name) return serve_entry(home, entry, remainder, path, query, head);
  }
  return text_line(404, fmt::format("NOT_FOUND: served resource {}\n", *name), head);
}

}  // namespace kiv::web
