#include "link/transport/lookup/wide_area.h"

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "base/crypto/random.h"
#include "base/json/json.h"
#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/stop_flag.h"
#include "base/os/thread.h"
#include "base/text/timefmt.h"
#include "link/transport/lookup/node_list.h"
#include "link/transport/lookup/published_record.h"
#include "link/transport/path/interfaces.h"
#include "link/transport/path/udp_socket.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;
using os::SocketAddr;

// A search is over once this many of the closest nodes that it knows have answered.
constexpr std::size_t closest_count = 8;
constexpr std::size_t most_in_flight = 4;
constexpr std::size_t most_contacts = 64;
constexpr std::size_t most_searches = 16;
constexpr std::size_t most_asks = 64;
constexpr std::size_t longest_message = 1500;
constexpr int most_reads_at_once = 64;
constexpr os::Duration query_time = 1s;
// A node that has not answered by then no longer holds the search back, though its answer is still
// taken until the query times out. Nodes keep in their tables many that never answer: those behind
// routers that have put to them, as every node of ours does.
constexpr os::Duration stall_time = 250ms;
constexpr os::Duration search_time = 8s;
// A dial asks again and again: a search for a key is begun again only once the last one is over,
// and not sooner than this after it began.
constexpr os::Duration same_search_gap = 500ms;
// The lookup's nodes forget an item after two hours.
constexpr os::Duration refresh_time = 20min;
// Some addresses come without a change of the interfaces: those that the relay servers report.
constexpr os::Duration look_time = 10s;
// What is known of the nodes that have answered, to tell those who ask.
constexpr std::size_t most_known = 64;
constexpr int most_answers_a_second = 50;
// Records found, which the next dials of their nodes try before they search again.
constexpr std::size_t most_remembered = 256;
constexpr os::Duration remember_time = 20min;

using Distance = ByteArray<20>;

Distance distance(const LookupTarget& target, const ByteArray<20>& id) {
  Distance out;
  for (std::size_t at = 0; at < out.size(); ++at) out[at] = target[at] ^ id[at];
  return out;
}

std::string bytes_of(ByteView bytes) { return std::string(bytes.chars()); }

struct Contact {
  enum class State { fresh, asked, stalled, answered, failed };

  SocketAddr addr;
  std::optional<ByteArray<20>> id;  // None for a server that has not answered yet.
  State state = State::fresh;
  std::string token;
};

struct Search {
  std::uint64_t serial = 0;
  protocol::PublicKey key;
  LookupTarget target;
  // Put to the closest nodes once the search is over; otherwise their records are hints.
  std::optional<NodeAddr> publish;
  std::vector<Contact> contacts;
  os::Deadline ends = search_time;
  // Of the records heard under the key, ours too when publishing: the next one must be higher.
  std::int64_t best_seq = -1;
};

struct Query {
  std::uint64_t search = 0;
  bool put = false;  // Then `search` is the publishing that it belongs to.
  SocketAddr to;
  os::Deadline stalls = stall_time;
  os::Deadline expires = query_time;
};

// The puts of the last publishing, until each has been answered or has timed out.
struct Publication {
  std::uint64_t serial = 0;
  std::size_t waiting = 0;
  bool taken = false;
  std::string refusal;  // A node's own words, for the log.
};

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The code and text of an error reply, cut short and kept to printable characters: a node of the
// lookup may say anything.
std::optional<std::string> refusal_of(const bencode::Value& message) {
  const bencode::Value* error = message.find("e");
  const auto* list = error == nullptr ? nullptr : std::get_if<bencode::List>(&error->data);
  if (list == nullptr || list->size() < 2) return std::nullopt;
  const std::int64_t* code = (*list)[0].integer();
  const std::string* text = (*list)[1].string();
  if (code == nullptr || text == nullptr) return std::nullopt;
  std::string said = text->substr(0, 80);
  for (char& c : said) {
    if (c < ' ' || c > '~') c = '?';
  }
  return fmt::format("{} {}", *code, said);
}

// Nodes which have not said who they are come first, to be asked first; then the closest.
void order(Search& search) {
  std::stable_sort(search.contacts.begin(), search.contacts.end(),
                   [&](const Contact& a, const Contact& b) {
                     if (a.id.has_value() != b.id.has_value()) return !a.id.has_value();
                     if (!a.id) return false;
                     return distance(search.target, *a.id) < distance(search.target, *b.id);
                   });
}

class WideArea final : public HintSource {
 public:
  WideArea(const protocol::Identity& identity, WideAreaOptions options, UdpSocket socket,
           std::optional<UdpSocket> socket6, os::Waker asked, os::Waker found, InterfaceWatch watch)
      : identity_(identity),
        options_(std::move(options)),
        socket_(std::move(socket)),
        socket6_(std::move(socket6)),
        asked_(std::move(asked)),
        found_(std::move(found)),
        watch_(std::move(watch)),
        own_id_(crypto::random_bytes<20>()) {
    std::erase_if(options_.servers, [this](const SocketAddr& addr) { return !socket_of(addr); });
  }

  Result<> start() {
    thread_ = KIV_TRY(os::Thread::start("kiv-lookup", [this] { run(); }));
    return {};
  }

  ~WideArea() override {
    stop_.stop();
    thread_.join();
  }

  void ask(const NodeId& id) override {
    {
      const std::lock_guard lock(mutex_);
      if (asks_.size() == most_asks) return;
      asks_.push_back(id);
    }
    asked_.wake();
  }

  std::vector<os::FdRef> fds() const override { return {found_.fd()}; }

  std::vector<NodeAddr> receive() override {
    found_.clear();
    const std::lock_guard lock(mutex_);
    return std::exchange(heard_, {});
  }

  std::optional<NodeAddr> remembered(const NodeId& id) override {
    const std::lock_guard lock(mutex_);
    const auto found = remembered_.find(id);
    if (found == remembered_.end() || found->second.forgotten.passed()) return std::nullopt;
    return found->second.addr;
  }

  os::Duration patience() const override { return search_time; }
  bool is_wide_area() const override { return true; }

 private:
  void run() {
    const auto stopped = stop_.fd();
    if (!stopped) return;
    const auto& changed = options_.addr_changed;
    std::array<pollfd, 6> watched{{{.fd = socket_.fd().get(), .events = POLLIN},
                                   {.fd = socket6_ ? socket6_->fd().get() : -1, .events = POLLIN},
                                   {.fd = asked_.fd().get(), .events = POLLIN},
                                   {.fd = watch_.fd().get(), .events = POLLIN},
                                   {.fd = stopped->get(), .events = POLLIN},
                                   {.fd = changed ? changed->fd().get() : -1, .events = POLLIN}}};
    while (!stop_.stopped()) {
      std::ignore = os::poll(watched, next_due());
      read_replies();
      take_asks();
      const bool told = (watched[5].revents & POLLIN) != 0;
      if (told) changed->clear();
      if (told || watch_.changed() || look_due_.passed() || publish_due_.passed()) publish();
      expire_queries();
      for (auto next = searches_.begin(); next != searches_.end();) {
        next = advance(*next) ? searches_.erase(next) : std::next(next);
      }
    }
  }

  os::Instant next_due() const {
    os::Instant due = std::min(look_due_.at(), publish_due_.at());
    for (const auto& [tid, query] : queries_) {
      due = std::min(due, query.stalls.passed() ? query.expires.at() : query.stalls.at());
    }
    for (const Search& search : searches_) due = std::min(due, search.ends.at());
    return due;
  }

  void take_asks() {
    asked_.clear();
    std::deque<NodeId> asks;
    {
      const std::lock_guard lock(mutex_);
      asks.swap(asks_);
    }
    for (const NodeId& id : asks) {
      const auto key = protocol::PublicKey::from_hex(id);
      if (!key || key->node_id() == identity_.node_id()) continue;
      const auto last = last_asked_.find(*key);
      if (last != last_asked_.end() && !last->second.passed()) continue;
      if (searches_.size() == most_searches || is_searching(*key)) continue;
      std::erase_if(last_asked_, [](const auto& entry) { return entry.second.passed(); });
      last_asked_.insert_or_assign(*key, os::Deadline(same_search_gap));
      begin(*key, std::nullopt);
    }
  }

  bool is_searching(const protocol::PublicKey& key) const {
    return std::any_of(searches_.begin(), searches_.end(),
                       [&](const Search& search) { return !search.publish && search.key == key; });
  }

  // Looks at the addresses when the interfaces change and every few seconds, and publishes them
  // when they are new, when the record is due again, or when nobody took it.
  void publish() {
    look_due_ = look_time;
    NodeAddr addr = options_.own_addr();
    if (addr == published_ && !publish_due_.passed()) return;
    if (addr.addrs.empty()) {
      publish_due_ = options_.retry_time;
      return;
    }
    published_ = addr;
    publish_due_ = refresh_time;
    // One still under way would put what is no longer so, and above this one.
    std::erase_if(searches_, [&](const Search& search) {
      if (!search.publish) return false;
      forget_gets_of(search);
      return true;
    });
    begin(identity_.public_key(), std::move(addr));
  }

  void begin(const protocol::PublicKey& key, std::optional<NodeAddr> publish) {
    Search& search = searches_.emplace_back(Search{.serial = ++serials_,
                                                   .key = key,
                                                   .target = lookup_target(key),
                                                   .publish = std::move(publish)});
    for (const SocketAddr& server : options_.servers) search.contacts.push_back({.addr = server});
  }

  // True when the search is over.
  bool advance(Search& search) {
    const auto in_flight = [&] {
      return std::count_if(search.contacts.begin(), search.contacts.end(),
                           [](const Contact& c) { return c.state == Contact::State::asked; });
    };
    if (search.ends.passed() || converged(search)) {
      finish(search);
      return true;
    }
    for (Contact& contact : search.contacts) {
      if (static_cast<std::size_t>(in_flight()) >= most_in_flight) break;
      if (contact.state != Contact::State::fresh) continue;
      send_get(search, contact);
    }
    if (in_flight() == 0) {
      finish(search);
      return true;
    }
    return false;
  }

  static bool converged(const Search& search) {
    std::size_t answered = 0;
    for (const Contact& contact : search.contacts) {
      if (contact.state == Contact::State::failed || contact.state == Contact::State::stalled) {
        continue;
      }
      if (contact.state != Contact::State::answered || !contact.id) return false;
      if (++answered == closest_count) return true;
    }
    return false;
  }

  void forget_gets_of(const Search& search) {
    std::erase_if(queries_, [&](const auto& entry) {
      return !entry.second.put && entry.second.search == search.serial;
    });
  }

  void finish(const Search& search) {
    forget_gets_of(search);
    if (!search.publish) return;
    // Above any version that the nodes hold, as after the clock went back.
    const std::int64_t seq = std::max({last_seq_ + 1, wall_clock_ms(), search.best_seq + 1});
    last_seq_ = seq;
    const PublishedRecord record = sign_record(identity_, *search.publish, seq);
    Publication& publication = publication_.emplace(Publication{.serial = search.serial});
    for (const Contact& contact : search.contacts) {
      if (contact.state != Contact::State::answered || contact.token.empty()) continue;
      bencode::Dict arguments{{"id", {bytes_of(own_id_)}}, {"token", {contact.token}}};
      add_put_arguments(arguments, search.key, record);
      if (!send(contact.addr, "put", std::move(arguments),
                Query{.search = search.serial, .put = true})) {
        continue;
      }
      if (++publication.waiting == closest_count) break;
    }
    if (publication.waiting > 0) return;
    const bool heard =
        std::any_of(search.contacts.begin(), search.contacts.end(),
                    [](const Contact& c) { return c.state == Contact::State::answered; });
    untaken(heard ? "none gave a token to put with" : "none answered");
  }

  // Once every put of the publishing has been answered or has timed out.
  void settle_put(std::uint64_t serial, const bencode::Value* reply) {
    if (!publication_ || publication_->serial != serial) return;
    if (reply != nullptr && reply->find("r") != nullptr) {
      publication_->taken = true;
      last_untaken_.clear();
    }
    if (const auto refusal = reply != nullptr ? refusal_of(*reply) : std::nullopt) {
      publication_->refusal = *refusal;
    }
    if (--publication_->waiting > 0) return;
    if (!publication_->taken) {
      untaken(publication_->refusal.empty() ? "none answered"
                                            : "refused: " + publication_->refusal);
    }
    publication_.reset();
  }

  // A failure that stays the same is logged once, not at every try.
  void untaken(std::string_view why) {
    publication_.reset();
    publish_due_ = options_.retry_time;
    if (why == last_untaken_) return;
    last_untaken_ = why;
    os::report("NET_LOOKUP_FAIL: no lookup server took the record of {} ({}); trying again in {}",
               identity_.public_key().to_hex(), why, text::format_duration(options_.retry_time));
  }

  void send_get(const Search& search, Contact& contact) {
    bencode::Dict arguments{{"id", {bytes_of(own_id_)}}, {"target", {bytes_of(search.target)}}};
    const bool sent =
        send(contact.addr, "get", std::move(arguments), Query{.search = search.serial});
    contact.state = sent ? Contact::State::asked : Contact::State::failed;
  }

  // False when it could not be sent, as to an IPv6 node from a host that has no route to it: such a
  // node is listed all the same.
  bool send(const SocketAddr& to, std::string_view verb, bencode::Dict arguments,
            std::optional<Query> query) {
    const std::uint16_t tid = ++transactions_;
    const std::array<char, 2> tid_bytes{static_cast<char>(tid >> 8), static_cast<char>(tid)};
    // Nodes of both families, where this node can reach both.
    if (socket6_) {
      arguments.emplace("want",
                        bencode::Value{bencode::List{{std::string("n4")}, {std::string("n6")}}});
    }
    // "ro": we do not serve the lookup, so that no node keeps us in its table for it.
    const bencode::Value message{bencode::Dict{{"a", {std::move(arguments)}},
                                               {"q", {std::string(verb)}},
                                               {"ro", {std::int64_t{1}}},
                                               {"t", {std::string(tid_bytes.data(), 2)}},
                                               {"y", {std::string("q")}}}};
    if (!send_to(to, bencode::encode(message))) return false;
    if (query) {
      query->to = to;
      queries_.insert_or_assign(tid, *std::move(query));
    }
    return true;
  }

  const UdpSocket* socket_of(const SocketAddr& to) const {
    if (to.family() == os::IpFamily::v4) return &socket_;
    return socket6_ ? &*socket6_ : nullptr;
  }

  bool send_to(const SocketAddr& to, const std::string& bytes) {
    const UdpSocket* socket = socket_of(to);
    return socket != nullptr &&
           socket->send({SocketAddr::any(to.family()), to, 0, bytes, bytes.size()}).has_value();
  }

  void read_replies() {
    std::array<char, longest_message> buffer;
    for (const UdpSocket* socket : {&socket_, socket6_ ? &*socket6_ : nullptr}) {
      for (int reads = 0; socket != nullptr && reads < most_reads_at_once; ++reads) {
        const auto arrived = socket->receive(buffer);
        if (!arrived) break;
        arrived->for_each([&](std::string_view bytes) { hear(arrived->remote, bytes); });
      }
    }
  }

  void hear(const SocketAddr& from, std::string_view bytes) {
    const auto message = bencode::decode(bytes);
    if (!message) return;
    const std::string* kind = message->string_at("y");
    if (kind != nullptr && *kind == "q") return answer(from, *message);
    const std::string* tid = message->string_at("t");
    if (tid == nullptr || tid->size() != 2) return;
    const auto number = static_cast<std::uint16_t>(static_cast<std::uint8_t>((*tid)[0]) << 8 |
                                                   static_cast<std::uint8_t>((*tid)[1]));
    const auto query = queries_.find(number);
    if (query == queries_.end() || query->second.to != from) return;
    const std::uint64_t serial = query->second.search;
    const bool put = query->second.put;
    queries_.erase(query);
    if (put) return settle_put(serial, &*message);
    const auto search = std::find_if(searches_.begin(), searches_.end(),
                                     [&](const Search& s) { return s.serial == serial; });
    if (search == searches_.end()) return;
    const auto contact = std::find_if(search->contacts.begin(), search->contacts.end(),
                                      [&](const Contact& c) { return c.addr == from; });
    if (contact == search->contacts.end()) return;
    const bencode::Value* reply = message->find("r");
    const std::string* id = reply == nullptr ? nullptr : reply->string_at("id");
    if (id == nullptr || id->size() != 20) {
      contact->state = Contact::State::failed;
      return;
    }
    contact->state = Contact::State::answered;
    contact->id = to_byte_array<20>(ByteView(*id));
    know(from, *contact->id);
    if (const std::string* token = reply->string_at("token")) contact->token = *token;
    for (const os::IpFamily family : {os::IpFamily::v4, os::IpFamily::v6}) {
      const std::string* nodes = reply->string_at(nodes_key(family));
      if (nodes != nullptr && (family == os::IpFamily::v4 || socket6_)) {
        learn(*search, *nodes, family);
      }
    }
    if (!search->publish) {
      take_record(*search, *reply);
    } else if (const auto ours = check_record(search->key, *reply)) {
      search->best_seq = std::max(search->best_seq, ours->seq);
    }
  }

  // Our queries say that we answer none, yet a node that we put to lists us to those who ask it
  // all the same. So we answer, as a node that stores nothing: with the nodes we know.
  void answer(const SocketAddr& from, const bencode::Value& query) {
    const std::string* tid = query.string_at("t");
    const std::string* verb = query.string_at("q");
    const bencode::Value* arguments = query.find("a");
    if (tid == nullptr || verb == nullptr || arguments == nullptr || !arguments->dict()) return;
    if (answers_renew_.passed()) {
      answers_renew_ = 1s;
      answers_left_ = most_answers_a_second;
    }
    if (answers_left_ == 0) return;
    --answers_left_;
    bencode::Dict message{{"t", {*tid}}};
    const auto refuse = [&](std::int64_t code, std::string_view why) {
      message.emplace("y", bencode::Value{std::string("e")});
      message.emplace("e", bencode::Value{bencode::List{{code}, {std::string(why)}}});
    };
    const std::string* target = arguments->string_at(*verb == "get_peers" ? "info_hash" : "target");
    if (*verb == "ping" || *verb == "find_node" || *verb == "get" || *verb == "get_peers") {
      bencode::Dict reply{{"id", {bytes_of(own_id_)}}};
      if (*verb != "ping" && (target == nullptr || target->size() != 20)) {
        refuse(203, "no target");
      } else {
        if (target != nullptr && *verb != "ping") {
          for (const os::IpFamily family : wanted_families(*arguments, from.family())) {
            reply.insert_or_assign(
                std::string(nodes_key(family)),
                bencode::Value{closest_known(*to_byte_array<20>(ByteView(*target)), family)});
          }
        }
        message.emplace("y", bencode::Value{std::string("r")});
        message.emplace("r", bencode::Value{std::move(reply)});
      }
    } else if (*verb == "put" || *verb == "announce_peer") {
      refuse(203, "bad token");
    } else {
      refuse(204, "method unknown");
    }
    send_to(from, bencode::encode(bencode::Value{std::move(message)}));
  }

  // A node that has answered, to tell those who ask us.
  void know(const SocketAddr& addr, const ByteArray<20>& id) {
    std::erase_if(known_, [&](const auto& node) { return node.first == addr; });
    if (known_.size() == most_known) known_.pop_front();
    known_.emplace_back(addr, id);
  }

  std::string closest_known(const LookupTarget& target, os::IpFamily family) const {
    std::vector<const std::pair<SocketAddr, ByteArray<20>>*> nodes;
    for (const auto& node : known_) {
      if (node.first.family() == family) nodes.push_back(&node);
    }
    const auto count = std::min(nodes.size(), closest_count);
    std::partial_sort(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(count),
                      nodes.end(), [&](const auto* a, const auto* b) {
                        return distance(target, a->second) < distance(target, b->second);
                      });
    std::string out;
    for (std::size_t at = 0; at < count; ++at)
      out += compact_node(nodes[at]->second, nodes[at]->first);
    return out;
  }

  void learn(Search& search, std::string_view nodes, os::IpFamily family) {
    for (const ListedNode& listed : compact_nodes(nodes, family)) {
      const bool known = std::any_of(search.contacts.begin(), search.contacts.end(),
                                     [&](const Contact& c) { return c.addr == listed.addr; });
      if (!known) search.contacts.push_back({.addr = listed.addr, .id = listed.id});
    }
    order(search);
    // The farthest go, unless a reply is on its way from them.
    while (search.contacts.size() > most_contacts) {
      const auto last =
          std::find_if(search.contacts.rbegin(), search.contacts.rend(),
                       [](const Contact& c) { return c.state != Contact::State::asked; });
      if (last == search.contacts.rend()) break;
      search.contacts.erase(std::next(last).base());
    }
  }

  void take_record(Search& search, const bencode::Value& reply) {
    auto record = check_record(search.key, reply);
    if (!record || record->seq <= search.best_seq) return;
    search.best_seq = record->seq;
    {
      const std::lock_guard lock(mutex_);
      remember(*record);
      heard_.push_back(std::move(record->addr));
    }
    found_.wake();
  }

  // Under the lock. A later version of the record replaces an earlier one, never the other way.
  void remember(const HeardRecord& record) {
    std::erase_if(remembered_, [](const auto& entry) { return entry.second.forgotten.passed(); });
    const auto held = remembered_.find(record.addr.id);
    if (held != remembered_.end() && held->second.seq > record.seq) return;
    if (held == remembered_.end() && remembered_.size() == most_remembered) {
      remembered_.erase(std::min_element(remembered_.begin(), remembered_.end(),
                                         [](const auto& a, const auto& b) {
                                           return a.second.forgotten.at() < b.second.forgotten.at();
                                         }));
    }
    remembered_.insert_or_assign(record.addr.id,
                                 Remembered{record.addr, record.seq, os::Deadline(remember_time)});
  }

  void expire_queries() {
    for (auto next = queries_.begin(); next != queries_.end();) {
      const Query& query = next->second;
      const bool expired = query.expires.passed();
      if (query.put) {
        const std::uint64_t serial = query.search;
        next = expired ? queries_.erase(next) : std::next(next);
        if (expired) settle_put(serial, nullptr);
        continue;
      }
      if (query.stalls.passed()) {
        for (Search& search : searches_) {
          if (search.serial != query.search) continue;
          for (Contact& contact : search.contacts) {
            if (contact.addr != query.to) continue;
            if (expired) {
              contact.state = Contact::State::failed;
            } else if (contact.state == Contact::State::asked) {
              contact.state = Contact::State::stalled;
            }
          }
        }
      }
      next = expired ? queries_.erase(next) : std::next(next);
    }
  }

  const protocol::Identity identity_;
  WideAreaOptions options_;
  const UdpSocket socket_;
  const std::optional<UdpSocket> socket6_;  // None where the host has no IPv6.
  const os::Waker asked_;
  const os::Waker found_;
  const InterfaceWatch watch_;
  const ByteArray<20> own_id_;
  os::StopFlag stop_;
  os::Thread thread_;

  struct Remembered {
    NodeAddr addr;
    std::int64_t seq = 0;
    os::Deadline forgotten;
  };

  std::mutex mutex_;
  std::deque<NodeId> asks_;
  std::vector<NodeAddr> heard_;
  std::map<NodeId, Remembered> remembered_;

  // Of the lookup thread alone.
  std::list<Search> searches_;
  std::map<std::uint16_t, Query> queries_;
  std::optional<Publication> publication_;
  std::map<protocol::PublicKey, os::Deadline> last_asked_;
  std::uint64_t serials_ = 0;
  std::uint16_t transactions_ = 0;
  std::int64_t last_seq_ = 0;
  NodeAddr published_;
  std::deque<std::pair<SocketAddr, ByteArray<20>>> known_;
  os::Deadline answers_renew_ = os::Instant{};
  int answers_left_ = 0;
  os::Deadline publish_due_ = os::Instant{};
  std::string last_untaken_;  // Why the last publishing failed, until one is taken.
  os::Deadline look_due_ = os::Instant{};
};

}  // namespace

Result<std::unique_ptr<HintSource>> start_wide_area(const protocol::Identity& identity,
                                                    WideAreaOptions options) {
  auto socket =
      KIV_TRY(UdpSocket::bind(SocketAddr::any(os::IpFamily::v4), UdpSocket::Port::exclusive));
  auto socket6 = UdpSocket::bind(SocketAddr::any(os::IpFamily::v6), UdpSocket::Port::exclusive);
  auto source = std::make_unique<WideArea>(
      identity, std::move(options), std::move(socket),
      socket6 ? std::optional(*std::move(socket6)) : std::nullopt, KIV_TRY(os::Waker::create()),
      KIV_TRY(os::Waker::create()), KIV_TRY(InterfaceWatch::create()));
  KIV_TRY(source->start());
  return source;
}

}  // namespace kiv::transport
