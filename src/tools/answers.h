// The answer records of the tools as tables (mcp/output_schema.h): the members each tool's JSON
// answer holds, in the order its encoder writes them, kAlways where the encoder always writes
// the member. Each table gives the tool's "outputSchema"; an encoder that writes a member gains
// a row here.
#pragma once

#include "mcp/output_schema.h"

namespace qp::tools::answers {

using mcp::kAlways;
using mcp::kWhenSet;

// MessageInfo: the last message of a dialog in tg_dialogs, each message of tg_dialog.
inline constexpr mcp::AnswerField kMessage[] = {
    mcp::AnswerInt("id", "Message ID (not in a dialog's last message)", kWhenSet),
    mcp::AnswerText("who", "Who wrote the message", kWhenSet),
    mcp::AnswerText("from", "Name of the sender (not in a dialog's last message)", kWhenSet),
    mcp::AnswerText("when", "Local date and time, YYYY-MM-DD hh:mm:ss", kAlways),
    mcp::AnswerText("text", "Text of the message", kWhenSet),
    mcp::AnswerInt("reply_to", "ID of the message it replies to in the same dialog", kWhenSet),
    mcp::AnswerText("media", "Short description of its media, such as photo or voice 0:12", kWhenSet),
    mcp::AnswerBool("is_unread", "Set when the message is unread", kWhenSet),
};

// tg_me.
inline constexpr mcp::AnswerField kMe[] = {
    mcp::AnswerInt("id", "Telegram ID of the account", kAlways),
    mcp::AnswerText("first_name", "First name", kAlways),
    mcp::AnswerText("last_name", "Last name", kAlways),
    mcp::AnswerText("username", "Username, without @", kAlways),
};

// tg_dialogs.
inline constexpr mcp::AnswerField kDialog[] = {
    mcp::AnswerText("name", "Name by which the other tools address the dialog", kWhenSet),
    mcp::AnswerText("type", "user, bot, chat, channel or unknown", kAlways),
    mcp::AnswerText("title", "Title of the dialog", kAlways),
    mcp::AnswerBool("forum", "Set for a supergroup with topics (see tg_topics)", kWhenSet),
    mcp::AnswerObject("last_message", kMessage, "Last message of the dialog", kWhenSet),
    mcp::AnswerBool("empty", "Set when the dialog has no message", kWhenSet),
};
// Tables nest by name, so each must stand below the ones it uses: kMessage, then kDialog, then
// this one. The offset is text here and always present, whereas in kHistory it is an integer that
// is absent when the page holds no message. A client therefore cannot treat the offsets of the two
// tools alike.
inline constexpr mcp::AnswerField kDialogs[] = {
    mcp::AnswerList("dialogs", kDialog, "Dialogs of this page, most recent first", kAlways),
    mcp::AnswerText("offset", "Offset of the next page", kAlways),
};

// tg_dialog.
inline constexpr mcp::AnswerField kHistory[] = {
    mcp::AnswerList("messages", kMessage, "Messages of this page, newest first", kAlways),
    mcp::AnswerInt("offset", "Offset of the next page; absent when the page holds no message", kWhenSet),
};

// tg_topics.
inline constexpr mcp::AnswerField kTopic[] = {
    mcp::AnswerInt("id", "Topic ID, the thread argument of tg_dialog, tg_send and tg_read", kAlways),
    mcp::AnswerText("title", "Title of the topic", kAlways),
    mcp::AnswerInt("unread", "Unread messages in the topic", kAlways),
    mcp::AnswerObject("last_message", kMessage, "Last message of the topic", kWhenSet),
    mcp::AnswerBool("closed", "Set when the topic is closed", kWhenSet),
    mcp::AnswerBool("pinned", "Set when the topic is pinned", kWhenSet),
};
// The list is always written, while the offset disappears after the last page, so a client should
// stop on the missing offset and not look for a missing list. Here the offset is text, though the
// topic IDs in the list are integers. Changing kAlways or kWhenSet in a row changes what the
// schema promises, so it has to follow the encoder.
inline constexpr mcp::AnswerField kTopics[] = {
    mcp::AnswerList("topics", kTopic, "Topics of this page, in Telegram's order", kAlways),
    mcp::AnswerText("offset", "Offset of the next page; absent after the last page", kWhenSet),
};

// tg_search: each message as tg_dialog writes it, after the name of its dialog.
inline constexpr mcp::AnswerField kFoundMessage[] = {
    mcp::AnswerText("dialog", "Name of the message's dialog, as tg_dialogs gives it", kWhenSet),
    mcp::AnswerInt("id", "ID of the message in its dialog", kAlways),
    mcp::AnswerText("who", "Who wrote the message", kWhenSet),
    mcp::AnswerText("from", "Name of the sender", kWhenSet),
    mcp::AnswerText("when", "Local date and time, YYYY-MM-DD hh:mm:ss", kAlways),
    mcp::AnswerText("text", "Text of the message", kWhenSet),
    mcp::AnswerInt("reply_to", "ID of the message it replies to in the same dialog", kWhenSet),
    mcp::AnswerText("media", "Short description of its media, such as photo or voice 0:12", kWhenSet),
};
// kFoundMessage repeats the rows of kMessage instead of nesting that table, because the dialog
// name and the message members lie side by side in one object. A change to a shared row therefore
// has to be made in both tables. They differ on purpose in three places: dialog comes first, id is
// always present because a found message has one, and is_unread has no row. As in kTopics, the
// offset is absent after the last page.
inline constexpr mcp::AnswerField kSearch[] = {
    mcp::AnswerList("messages", kFoundMessage, "Messages found on this page, newest first", kAlways),
    mcp::AnswerText("offset", "Offset of the next page; absent after the last page", kWhenSet),
};

// tg_send.
inline constexpr mcp::AnswerField kDraft[] = {
    mcp::AnswerBool("success", "Whether Telegram saved the draft", kAlways),
};

// tg_read.
inline constexpr mcp::AnswerField kRead[] = {
    mcp::AnswerText("result", "\"done\", or \"unread messages not found\"", kAlways),
};

}  // namespace qp::tools::answers
