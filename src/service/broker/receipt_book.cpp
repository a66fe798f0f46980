#include "service/broker/receipt_book.h"

#include <algorithm>

#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "core/mail/quoted_paths.h"

namespace kiv::broker {
namespace {

using Outcome = peer::InputPathOutcome;

constexpr std::size_t max_receipts = 4096;
constexpr std::size_t max_awaiting = 64;

}  // namespace

Result<std::optional<peer::InputPathRequest>> ReceiptBook::begin(std::string_view session,
                                                                 std::string_view payload,
                                                                 std::uint64_t bound_conn) {
  const ByteArray<32> digest = crypto::sha256(payload);
  const std::uint64_t now_ms = clock_.now_ms();
  const std::lock_guard lock(mutex_);
  std::erase_if(receipts_, [&](const Receipt& kept) { return kept.retain_until_ms <= now_ms; });
  const bool was_asked = std::ranges::any_of(receipts_, [&](const Receipt& kept) {
    return kept.payload_digest == digest && kept.question.session == session;
  });
  if (was_asked) return std::nullopt;

  std::vector<std::string> paths = mail::quoted_path_candidates(payload, peer::max_input_paths);
  if (paths.empty()) return fail("payload quoted no absolute path");
  if (receipts_.size() >= max_receipts || awaiting_.size() >= max_awaiting) {
    return fail("input receipt capacity reached");
  }
  peer::InputPathRequest question{crypto::mint_uuid_v4(), std::string(session), std::move(paths),
                                  now_ms};
  awaiting_.insert(question.receipt_id);
  receipts_.push_back({.question = question,
                       .payload_digest = digest,
                       .issued = clock_.instant(),
                       .bound_conn = bound_conn,
                       .retain_until_ms = now_ms + peer::input_reference_ttl_ms});
  return question;
}

void ReceiptBook::cancel_unsent(const std::string& receipt_id) {
  const std::lock_guard lock(mutex_);
  awaiting_.erase(receipt_id);
  std::erase_if(receipts_,
                [&](const Receipt& kept) { return kept.question.receipt_id == receipt_id; });
}

bool ReceiptBook::close_window(const std::string& receipt_id) {
  const std::lock_guard lock(mutex_);
  awaiting_.erase(receipt_id);
  Receipt* receipt = find(receipt_id);
  return receipt != nullptr && !std::exchange(receipt->answered, true);
}

Result<Completion> ReceiptBook::complete(const peer::InputPathReply& reply, std::uint64_t conn_id) {
  const std::uint64_t now_ms = clock_.now_ms();
  const std::lock_guard lock(mutex_);
  Receipt* receipt = find(reply.receipt_id);
  if (receipt == nullptr) return fail(ErrorKind::not_found, "unknown input receipt");
  KIV_TRY(check(*receipt, reply, conn_id, now_ms));

  // The receipt is kept for as long as one of its paths is, or may be, served.
  Completion completion;
  std::uint64_t retain_until_ms = now_ms;
  for (const auto& [path, outcome] : reply.results) {
    if (const auto* registered = std::get_if<Outcome::Registered>(&outcome)) {
      completion.lines.push_back({reply.receipt_id, path, registered->url, now_ms});
      retain_until_ms = std::max(retain_until_ms, registered->expires_at_ms);
    } else if (const auto* declined = std::get_if<Outcome::Declined>(&outcome)) {
      completion.notes.push_back(fmt::format("path={} reason={}", path, declined->reason));
    } else if (const auto* unanswered = std::get_if<Outcome::Unanswered>(&outcome)) {
      completion.notes.push_back(
          fmt::format("path={} outcome=unanswered reason={}", path, unanswered->reason));
      retain_until_ms = receipt->retain_until_ms;
    }
  }
  receipt->answered = true;
  receipt->retain_until_ms = retain_until_ms;
  return completion;
}

ReceiptBook::Receipt* ReceiptBook::find(std::string_view receipt_id) {
  const auto found = std::ranges::find_if(
      receipts_, [&](const Receipt& kept) { return kept.question.receipt_id == receipt_id; });
  return found == receipts_.end() ? nullptr : &*found;
}

Result<> ReceiptBook::check(const Receipt& receipt, const peer::InputPathReply& reply,
                            std::uint64_t conn_id, std::uint64_t now_ms) const {
  if (conn_id != receipt.bound_conn) {
    return fail("reply is not from the receipt-bound controller connection");
  }
  if (receipt.answered || receipt.retain_until_ms <= now_ms ||
      clock_.instant() - receipt.issued >= reply_bound) {
    return fail("input receipt already answered or past its reply bound");
  }
  // In any order, but each path asked about once and nothing else.
  std::vector<std::string_view> answered(reply.results.size());
  std::ranges::transform(reply.results, answered.begin(), &peer::InputPathResult::path);
  std::vector<std::string_view> asked(receipt.question.paths.begin(), receipt.question.paths.end());
  std::ranges::sort(answered);
  std::ranges::sort(asked);
  if (answered != asked) return fail("reply paths differ from the receipt");
  for (const peer::InputPathResult& result : reply.results) {
    const auto* registered = std::get_if<Outcome::Registered>(&result.outcome);
    if (registered != nullptr && (registered->expires_at_ms <= now_ms ||
                                  registered->expires_at_ms > receipt.retain_until_ms)) {
      return fail("reply reference lifetime is outside the receipt bound");
    }
  }
  return {};
}

}  // namespace kiv::broker
