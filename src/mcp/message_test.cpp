/*
 * Feeds single lines to Classify and compares the kind, id, method and params of the resulting
 * message with a table. The rows mark the border between an error object and undecodable input: a
 * method that is not a string gives the first, an id that is an object or a boolean gives the
 * second. Each failure prints the offending line, so rows need no names.
 */
#include "mcp/message.h"

#include <gtest/gtest.h>

namespace qp::mcp {
namespace {

TEST(Classify, Kinds) {
  using K = MessageKind;
  // The id is expected as JSON text, so the number 3 is 3 while the string "1" keeps its quotes.
  // params tells whether the member must be found: {} and [] count, null counts as absent.
  struct Case {
    const char* line;
    K kind;
    const char* id;
    const char* method;
    bool params;
  };
  // Ids are held to the int64 range: 9223372036854775807 makes a request, one more is undecodable,
  // and so are 1.0 and 1e1 although their values are whole. A null id beside a method makes a
  // notification.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", K::kRequest, "3", "ping", false},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping","params":null})", K::kRequest, "0", "ping", false},
      {R"({"jsonrpc":"1.0","id":-5,"method":"x","params":{}})", K::kRequest, "-5", "x", true},
      {R"({"JSONRPC":"2.0","ID":9223372036854775807,"Method":"m","Params":[]})", K::kRequest,
       "9223372036854775807", "m", true},
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"m"})", K::kRequest, "-9223372036854775808", "m", false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\"}\r", K::kRequest, "1", "p", false},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", K::kNotification, "",
       "notifications/initialized", false},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", K::kNotification, "", "ping", false},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", K::kResponse, "4", "", false},
      {R"({"jsonrpc":"2.0","id":4,"error":{"code":-1,"message":"m","data":[1]}})", K::kErrorObject, "", "", false},
      {R"({"id":4,"method":"ping"})", K::kErrorObject, "", "", false},           // no jsonrpc
      {R"({"jsonrpc":"2.0","id":4,"method":7})", K::kErrorObject, "", "", false},  // method not a string
      {R"({})", K::kErrorObject, "", "", false},
      {"null", K::kErrorObject, "", "", false},
      {R"({"jsonrpc":"2.0","id":"1","method":"ping"})", K::kRequest, R"("1")", "ping", false},
      {R"({"jsonrpc":"2.0","id":"a<\u00e9\"\\","method":"ping"})", K::kRequest, R"("a\u003cé\"\\")", "ping", false},
      {R"({"jsonrpc":"2.0","id":"","method":"ping"})", K::kRequest, R"("")", "ping", false},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", K::kUndecodable, "", "", false},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", K::kUndecodable, "", "", false},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", K::kUndecodable, "", "", false},
      {R"({"jsonrpc":"2.0","id":1e1,"method":"ping"})", K::kUndecodable, "", "", false},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"method":"ping"})", K::kUndecodable, "", "", false},
      {R"({"jsonrpc":2,"id":1,"method":"ping"})", K::kUndecodable, "", "", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x"}})", K::kUndecodable, "", "", false},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", K::kUndecodable, "", "", false},
      {"", K::kUndecodable, "", "", false},
      {"not json", K::kUndecodable, "", "", false},
      {"\"ping\"", K::kUndecodable, "", "", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", K::kUndecodable, "", "", false},
  };
  for (const auto& c : cases) {
    Message m = Classify(c.line);
    EXPECT_EQ(m.kind, c.kind) << c.line;
    // The other kinds skip this check, so the empty ids in their rows say nothing about what
    // Classify leaves in id.
    if (c.kind == K::kRequest || c.kind == K::kResponse) {
      EXPECT_EQ(m.id, c.id) << c.line;
    }
    // Checked for every kind: a line rejected for its id must not hand on the method it carried.
    EXPECT_EQ(m.method, c.method) << c.line;
    EXPECT_EQ(m.params != nullptr, c.params) << c.line;
  }
}

}  // namespace
}  // namespace qp::mcp
