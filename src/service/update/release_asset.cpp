/*
 * Fetches a release's metadata or one of its assets, either by a GET inside this process through a
 * libcurl loaded at run time, or by running the `gh` tool. A caller first resolves the requested
 * transport into an effective one and passes that to the metadata and asset fetches, which both
 * branch on it. Both metadata branches end in the same JSON reader, so the result has one form
 * whichever way it came. The fetches do not check tags or asset names themselves, so the two
 * checks belong before them. Calls share only the table of libcurl functions, which is filled
 * once.
 */
#include "service/update/release_asset.h"

#include <dlfcn.h>

#include <array>
#include <chrono>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/json/json.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/text/quote.h"
#include "base/text/trim.h"
#include "core/adapter/bounded_command.h"
#include "core/protocol/version.h"

namespace kiv::update {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view web_origin = "https://github.com";
constexpr std::string_view api_origin = "https://api.github.com";

// libcurl brings some forty libraries with it, so it is loaded on first use only.
struct Curl {
  // decltype takes each type from curl.h without calling or linking to the function, so the
  // program does not need libcurl in order to start.
  decltype(&curl_easy_init) init = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  // Empty when every function was bound. Otherwise it holds the first failure, and the pointers
  // must not be called.
  std::string error;
};

// The first call fills the static, and C++ makes concurrent first calls wait for it. A failed load
// is kept as well: later calls get the same error without another try. The library is never
// closed, so the pointers stay valid as long as the process runs.
const Curl& curl() {
  static const Curl loaded = [] {
    Curl c;
    void* library = nullptr;
    for (const char* name : {"libcurl-gnutls.so.4", "libcurl.so.4"}) {
      if ((library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    }
    if (!library) {
      // dlerror() describes the latest failure, so with neither name loadable the text is about
      // the second one.
      c.error = fmt::format("cannot load libcurl: {}", ::dlerror());
      return c;
    }
    // `slot` is a reference, so its type has to lose the reference before it can serve as the
    // target of the cast. Later symbols are still bound after one is missing, but only the first
    // missing one is reported.
    const auto bind = [&](auto& slot, const char* symbol) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, symbol));
      if (!slot && c.error.empty()) c.error = fmt::format("libcurl lacks {}", symbol);
    };
    bind(c.init, "curl_easy_init");
    bind(c.setopt, "curl_easy_setopt");
    bind(c.perform, "curl_easy_perform");
    bind(c.getinfo, "curl_easy_getinfo");
    bind(c.cleanup, "curl_easy_cleanup");
    bind(c.strerror, "curl_easy_strerror");
    return c;
  }();
  return loaded;
}

// libcurl calls this once per chunk, and a chunk has no terminating null, hence the explicit
// length. Returning a count other than the one received would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// An empty phrase makes https_get leave out the space too: 404 gives "HTTP 404 Not Found", while
// 418 gives just "HTTP 418".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

bool passes_for_option(std::string_view text) { return text.starts_with('-'); }

// The bytes are compared as unsigned char because a signed one is negative from 0x80 up and would
// fall below 0x20, so that UTF-8 names would be refused. A space counts as a control character
// here.
bool has_control(std::string_view text) {
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ') return true;
  }
  return false;
}

// A gh command, whose absence is told apart from its failures.
Result<adapter::BoundedOutput> run_gh(std::string_view command, const adapter::KeyMap& keys,
                                      os::Duration budget) {
  // An error means that the command could not be run to a result. A gh that ran and exited with a
  // failure comes back as a value, so callers still have to test success().
  auto ran =
      adapter::run_bounded_command(command, keys, {.budget = budget, .keeps_files_private = true});
  if (ran) return *std::move(ran);
  if (ran.error().kind == adapter::RuntimeErrorKind::program_missing) {
    return fail(ErrorKind::not_found,
                "gh is not installed: install the GitHub CLI to fetch this release through it, "
                "or fetch a public release over HTTPS (transport \"https\", or --https)");
  }
  return fail("{}", ran.error());
}

}  // namespace

std::string_view transport_name(EffectiveTransport transport) {
  return transport == EffectiveTransport::Gh ? "Gh" : "Https";
}

// An explicit request is followed without testing whether gh works. Otherwise a gh process is
// started on each call, and an error or an unsuccessful exit selects HTTPS.
EffectiveTransport resolve_transport(adapter::Transport requested) {
  if (requested == adapter::Transport::https) return EffectiveTransport::Https;
  if (requested == adapter::Transport::gh) return EffectiveTransport::Gh;
  const auto ran = adapter::run_bounded_command("gh auth status", {}, {.budget = 10s});
  return ran && ran->success() ? EffectiveTransport::Gh : EffectiveTransport::Https;
}

// A slash is allowed, so "rel/1.4" passes, but ".." is refused anywhere, even in "v1..2", because
// the tag becomes part of a URL path.
Result<std::string> checked_tag(std::string_view tag) {
  if (tag.empty() || passes_for_option(tag) || has_control(tag) ||
      tag.find("..") != std::string_view::npos) {
    return fail(ErrorKind::invalid_input, "release tag {} is not a plain tag", text::quote(tag));
  }
  return std::string(tag);
}

// The name also becomes a file name under the download directory, so both kinds of slash are
// refused. Dots matter only when they are the whole name: "a..b" passes.
Result<std::string> checked_asset(std::string_view asset) {
  if (asset.empty() || asset == "." || asset == ".." || passes_for_option(asset) ||
      has_control(asset) || asset.find('/') != std::string_view::npos ||
      asset.find('\\') != std::string_view::npos) {
    return fail(ErrorKind::invalid_input, "release asset {} is not a plain file name",
                text::quote(asset));
  }
  return std::string(asset);
}

Result<std::string> https_get(const std::string& url) {
  const Curl& c = curl();
  if (!c.error.empty()) return fail("{}", c.error);
  CURL* handle = c.init();
  if (!handle) return fail("cannot start an HTTPS client");
  std::string body;
  const std::string agent = fmt::format("kiv/{}", product_version);
  std::array<char, CURL_ERROR_SIZE> said{};  // What failed, more closely than the code's name.
  // libcurl keeps this pointer and writes to it during the transfer, so the array must outlive the
  // handle. It starts zeroed, so an empty text means that libcurl had no detail to give.
  c.setopt(handle, CURLOPT_ERRORBUFFER, said.data());
  c.setopt(handle, CURLOPT_URL, url.c_str());
  c.setopt(handle, CURLOPT_USERAGENT, agent.c_str());
  // Without this a redirect would be the final answer, and its 3xx status would count as a failure
  // below. The numeric options are read as long through a variadic call, hence the L suffixes.
  c.setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  c.setopt(handle, CURLOPT_MAXREDIRS, 10L);
  c.setopt(handle, CURLOPT_TIMEOUT, 30L);
  c.setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
  c.setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  c.setopt(handle, CURLOPT_WRITEDATA, &body);
  const CURLcode done = c.perform(handle);
  long status = 0;
  // This must come before cleanup, which frees the handle. After redirects it is the status of the
  // last response.
  c.getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  c.cleanup(handle);
  // Transfer errors are tested first, since without a response the status is still 0 and would be
  // reported as "HTTP 0".
  if (done != CURLE_OK) return fail("{}", said[0] != '\0' ? said.data() : c.strerror(done));
  if (status < 200 || status > 299) {
    const auto reason = reason_phrase(status);
    return fail("HTTP {}{}{}", status, reason.empty() ? "" : " ", reason);
  }
  return body;
}

std::string LatestRelease::upload_of(std::string_view asset) const {
  const auto found = uploads.find(asset);
  return found == uploads.end() ? std::string() : found->second;
}

// Only unreadable JSON or a missing tag_name fails. A release without "assets" gives an empty map,
// and assets without a name are skipped.
Result<LatestRelease> read_latest_release(std::string_view metadata) {
  const json::Value release = KIV_TRY(json::parse(metadata));
  const auto tag = release["tag_name"].as_string();
  if (!tag) return fail("release JSON had no tag_name");
  LatestRelease latest{.tag = std::string(*tag), .uploads = {}};
  for (const json::Value& asset : release["assets"].items()) {
    const auto name = asset["name"].as_string();
    if (!name) continue;
    std::string upload;
    // The text is meant to be compared whole, not parsed. Digest "sha256:ab" with id 7 and nothing
    // else gives `sha256:ab id=7 size=null at=null`; strings written by json::write keep their
    // quotes.
    if (const auto digest = asset["digest"].as_string()) upload = fmt::format("{} ", *digest);
    upload += fmt::format("id={} size={} at={}", json::write(asset["id"]),
                          json::write(asset["size"]), json::write(asset["updated_at"]));
    latest.uploads.insert_or_assign(std::string(*name), std::move(upload));
  }
  return latest;
}

Result<LatestRelease> latest_release(const adapter::Repository& repository,
                                     EffectiveTransport via) {
  if (via == EffectiveTransport::Https) {
    return read_latest_release(KIV_TRY(
        https_get(fmt::format("{}/repos/{}/releases/latest", api_origin, repository.str()))));
  }
  const auto ran =
      KIV_TRY(run_gh("gh api repos/{repo}/releases/latest", {{"repo", repository.str()}}, 60s));
  if (!ran.success()) {
    return fail("gh api exit {}", text::quote(ran.code));
  }
  return read_latest_release(ran.out);
}

Result<std::string> fetch_release_asset_bytes(const adapter::Repository& repository,
                                              const std::optional<std::string>& tag,
                                              const std::string& asset, EffectiveTransport via,
                                              const Path& dir) {
  if (via == EffectiveTransport::Https) {
    return https_get(tag ? fmt::format("{}/{}/releases/download/{}/{}", web_origin,
                                       repository.str(), *tag, asset)
                         : fmt::format("{}/{}/releases/latest/download/{}", web_origin,
                                       repository.str(), asset));
  }
  // gh writes to a file instead of handing over the bytes, so this branch goes through `dir`. The
  // "tag" key is added only when the command has a {tag} placeholder to fill.
  KIV_TRY(os::create_directories(dir));
  adapter::KeyMap keys{{"repo", repository.str()}, {"asset", asset}, {"dir", dir.string()}};
  if (tag) keys.emplace("tag", *tag);
  const std::string_view command =
      tag ? "gh release download {tag} --repo {repo} --pattern {asset} --dir {dir} --clobber"
          : "gh release download --repo {repo} --pattern {asset} --dir {dir} --clobber";
  const auto ran = run_gh(command, keys, 300s);
  if (!ran || !ran->success()) {
    // It may have left a part of the download behind.
    std::ignore = os::remove_file(dir / asset);
    if (!ran) return std::unexpected(ran.error());
    return fail("gh release download exit {}", text::quote(ran->code));
  }
  // The file is read before it is removed. A failed read is returned as the result, while a failed
  // removal is ignored.
  auto bytes = os::read_file(dir / asset);
  std::ignore = os::remove_file(dir / asset);
  return bytes;
}

}  // namespace kiv::update
