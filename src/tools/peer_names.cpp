#include "tools/helpers.h"

#include <vector>

#include "json/escape.h"
#include "telegram/dialog_name.h"
#include "telegram/peer.h"
#include "telegram/peer_cache.h"
#include "tl/names.h"

namespace qp::tools {
namespace {

bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `n` bytes at s[i].
uint32_t CodePoint(std::string_view s, size_t i, size_t n) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

int64_t PeerIdOf(const tl::ObjectPtr& peer) { return telegram::PeerRef::FromPeer(peer).id; }

tl::ObjectPtr IdOnlyInputPeer(const tl::ObjectPtr& peer) {
  return telegram::PeerRef::FromPeer(peer).ToInputPeer(0);
}

std::string TitleOf(const tl::Object& entity) {
  if (entity.Is(tl::names::kUser)) {
    std::string title = entity.Str(tl::fields::kFirstName);
    const std::string last = entity.Str(tl::fields::kLastName);
    if (!last.empty()) title.append(" ").append(last);
    return title;
  }
  if (entity.Is(tl::names::kChat) || entity.Is(tl::names::kChannel)) return entity.Str(tl::fields::kTitle);
  return {};
}

std::string UsernameOf(const tl::Object& entity) {
  if (entity.Is(tl::names::kUser) || entity.Is(tl::names::kChannel)) return entity.Str(tl::fields::kUsername);
  if (entity.Is(tl::names::kChat)) return "chat(" + std::to_string(entity.Long(tl::fields::kId)) + ")";
  return {};
}

std::string DialogNameOf(const tl::Object& entity) {
  std::string username = UsernameOf(entity);
  if (!username.empty()) return username;
  const telegram::PeerRef peer = telegram::PeerOfEntity(entity);
  return peer.IsNone() ? std::string() : telegram::PeerName(peer);
}

std::string ShortenText(std::string_view text) {
  constexpr size_t kMaxWords = 20;
  std::vector<std::string_view> words;
  size_t wordStart = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t n = json::Utf8SequenceLength(text, i);
    // A byte that starts no well-formed sequence belongs to a word, like any other character.
    const bool space = n != 0 && IsWhiteSpace(CodePoint(text, i, n));
    if (n == 0) n = 1;
    if (space && wordStart != std::string_view::npos) {
      words.push_back(text.substr(wordStart, i - wordStart));
      wordStart = std::string_view::npos;
      if (words.size() > kMaxWords) break;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += n;
  }
  if (wordStart != std::string_view::npos) words.push_back(text.substr(wordStart));
  if (words.size() <= kMaxWords) return std::string(text);
  std::string out;
  for (size_t k = 0; k < kMaxWords; ++k) {
    if (k) out += ' ';
    out.append(words[k]);
  }
  out += "...";
  return out;
}

}  // namespace qp::tools
