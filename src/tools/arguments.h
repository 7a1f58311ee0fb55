// The argument records of the program's tools. Each gives the tool's input schema
// (mcp::BuildInputSchema) and is decoded from the call's "arguments" afresh for every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mcp/record.h"

namespace qp::tools {

using mcp::BoolField;
using mcp::Field;
using mcp::IntField;
using mcp::TextField;

// tg_me: no arguments.
struct EmptyArguments {
  static std::span<const Field<EmptyArguments>> Fields() { return {}; }
};

// tg_dialogs.
struct DialogsArguments {
  std::string offset;       // dialog offset token; empty for the first page
  bool onlyUnread = false;

  static std::span<const Field<DialogsArguments>> Fields() {
    static constexpr Field<DialogsArguments> kFields[] = {
        TextField("offset", &DialogsArguments::offset, "Offset for continuation"),
        BoolField("only_unread", &DialogsArguments::onlyUnread, "Include only dialogs with unread mark"),
    };
    return kFields;
  }
};

// The thread of a dialog that tg_dialog, tg_send and tg_read may work in: a forum topic, the
// comments of a channel post, the replies to a message. 0: the whole dialog.
inline constexpr const char* kThreadDescription = "Topic ID or message ID of a thread";

// tg_dialog.
struct HistoryArguments {
  std::string name;
  int64_t offset = 0;
  int64_t thread = 0;

  static std::span<const Field<HistoryArguments>> Fields() {
    static constexpr Field<HistoryArguments> kFields[] = {
        TextField("name", &HistoryArguments::name, "Name of the dialog", true),
        IntField("offset", &HistoryArguments::offset, "Offset for continuation"),
        IntField("thread", &HistoryArguments::thread, kThreadDescription),
    };
    return kFields;
  }
};

// tg_topics.
struct TopicsArguments {
  std::string name;
  std::string offset;  // topics offset token; empty for the first page

  static std::span<const Field<TopicsArguments>> Fields() {
    static constexpr Field<TopicsArguments> kFields[] = {
        TextField("name", &TopicsArguments::name, "Name of the dialog", true),
        TextField("offset", &TopicsArguments::offset, "Offset for continuation"),
    };
    return kFields;
  }
};

// tg_search. Without a name the search runs across every dialog; from and thread need a name.
struct SearchArguments {
  std::string query;
  std::string name;
  std::string from;
  int64_t thread = 0;
  std::string since;   // YYYY-MM-DD, local time
  std::string until;   // YYYY-MM-DD, local time, inclusive
  std::string offset;  // search offset token; empty for the first page

  static std::span<const Field<SearchArguments>> Fields() {
    static constexpr Field<SearchArguments> kFields[] = {
        TextField("query", &SearchArguments::query, "Text to search for", true),
        TextField("name", &SearchArguments::name, "Name of the dialog; all dialogs when absent"),
        TextField("from", &SearchArguments::from, "Sender of the messages, named as a dialog (only with name)"),
        IntField("thread", &SearchArguments::thread, "Topic ID or message ID of a thread (only with name)"),
        TextField("since", &SearchArguments::since, "First day, YYYY-MM-DD (local time)"),
        TextField("until", &SearchArguments::until, "Last day, YYYY-MM-DD (local time)"),
        TextField("offset", &SearchArguments::offset, "Offset for continuation"),
    };
    return kFields;
  }
};

// tg_send.
struct DraftArguments {
  std::string name;
  std::string text;
  int64_t thread = 0;
  int64_t replyTo = 0;

  static std::span<const Field<DraftArguments>> Fields() {
    static constexpr Field<DraftArguments> kFields[] = {
        TextField("name", &DraftArguments::name, "Name of the dialog", true),
        TextField("text", &DraftArguments::text, "Plain text of the message", true),
        IntField("thread", &DraftArguments::thread, kThreadDescription),
        IntField("reply_to", &DraftArguments::replyTo, "ID of the message the draft replies to"),
    };
    return kFields;
  }
};

// tg_read. The name is not marked required.
struct ReadArguments {
  std::string name;
  int64_t thread = 0;

  static std::span<const Field<ReadArguments>> Fields() {
    static constexpr Field<ReadArguments> kFields[] = {
        TextField("name", &ReadArguments::name, "Name of the dialog"),
        IntField("thread", &ReadArguments::thread, kThreadDescription),
    };
    return kFields;
  }
};

}  // namespace qp::tools
