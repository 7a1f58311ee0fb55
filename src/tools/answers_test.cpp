#include "tools/answers.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "tools/dialogs.h"
#include "tools/dialog.h"
#include "tools/search.h"

namespace qp::tools {
namespace {

// Why `answer` does not fit `fields` (a member the table lacks, one of another type, a kAlways
// one missing), or "" when it fits. Clients only check the second and third: the first keeps
// an encoder from outgrowing its table unseen.
std::string Misfit(const json::Value& answer, std::span<const mcp::AnswerField> fields, const std::string& at = "") {
  if (!answer.IsObject()) return at + ": not an object";
  for (const json::Member& m : answer.members) {
    const mcp::AnswerField* f = nullptr;
    for (const mcp::AnswerField& candidate : fields) {
      if (candidate.key == m.key) f = &candidate;
    }
    if (!f) return at + "/" + m.key + ": not in the table";
    bool fits = false;
    switch (f->type) {
      case mcp::AnswerType::kString: fits = m.value.IsString(); break;
      case mcp::AnswerType::kInt64: fits = m.value.IsInt(); break;
      case mcp::AnswerType::kBool: fits = m.value.kind == json::Kind::kBool; break;
      case mcp::AnswerType::kObject: {
        std::string inner = Misfit(m.value, f->members, at + "/" + m.key);
        if (!inner.empty()) return inner;
        fits = true;
        break;
      }
      case mcp::AnswerType::kObjectList:
        fits = m.value.kind == json::Kind::kArray;
        for (size_t i = 0; fits && i < m.value.items.size(); ++i) {
          std::string inner = Misfit(m.value.items[i], f->members, at + "/" + m.key + "/" + std::to_string(i));
          if (!inner.empty()) return inner;
        }
        break;
    }
    if (!fits) return at + "/" + m.key + ": of another type";
  }
  for (const mcp::AnswerField& f : fields) {
    if (f.presence == mcp::kAlways && !answer.Find(f.key)) return at + "/" + std::string(f.key) + ": missing";
  }
  return "";
}

// Every member the encoders can write, and the fewest they write, fit the tools' tables.
TEST(AnswerTables, FitTheEncoders) {
  MessageInfo full;
  full.id = 103;
  full.who = "grace";
  full.from = "Grace Hopper";
  full.when = "2023-11-14 22:15:20";
  full.text = "hi <3";
  full.replyTo = 102;
  full.media = "photo";
  full.isUnread = true;
  MessageInfo bare;
  bare.when = "2023-11-14 22:15:20";
  MessageInfo found = full;  // a search shows no unread mark
  found.isUnread = false;
  MessageInfo foundBare = bare;
  foundBare.id = 401;
  DialogInfo named;
  named.name = "grace";
  named.type = "channel";
  named.title = "Grace's forum";
  named.forum = true;
  named.lastMessage = full;
  DialogInfo empty;
  empty.type = "user";
  empty.title = "Alan";
  empty.empty = true;
  const std::pair<std::string, std::span<const mcp::AnswerField>> cases[] = {
      {EncodeDialogsResponse({named, empty}, DialogsOffset{}), answers::kDialogs},
      {EncodeDialogsResponse({}, DialogsOffset{}), answers::kDialogs},
      {EncodeHistoryResponse({full, bare}, 101), answers::kHistory},
      {EncodeHistoryResponse({}, 0), answers::kHistory},
      {EncodeSearchResponse({{"grace", found}, {"", foundBare}}, "c2VhbGVk"),
       answers::kSearch},
      {EncodeSearchResponse({}, ""), answers::kSearch},
  };
  for (const auto& [text, table] : cases) {
    auto answer = json::Parse(text);
    ASSERT_TRUE(answer) << text;
    EXPECT_EQ(Misfit(*answer, table), "") << text;
  }
  // The checker itself: an extra member, a wrong type and a missing member are caught.
  for (const char* text : {R"({"success":true,"x":1})", R"({"success":"yes"})", "{}"}) {
    EXPECT_NE(Misfit(*json::Parse(text), answers::kDraft), "") << text;
  }
}

}  // namespace
}  // namespace qp::tools
