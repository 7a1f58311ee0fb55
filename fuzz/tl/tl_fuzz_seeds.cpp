// Writes the TL decode fuzzer's seed inputs into a directory: every encoding of the known-answer
// vectors (tl.json, gzip.json) and a few realistic answers, each behind its type byte.
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tl_fuzz_types.h"
#include "tl/sample_objects.h"
#include "common/hex.h"
#include "tl/tl.h"

namespace {

using namespace qp;

// Hex that does not decode gives an empty body, so the seed is then its type byte alone.
std::string FromHex(const std::string& hex) { return HexDecode(hex).value_or(std::string{}); }

nlohmann::json Load(const std::string& dataDir, const std::string& file) {
  std::ifstream in(dataDir + "/telegram/vectors/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

int written = 0;

void Write(const std::string& dir, const std::string& name, const char* type, const Bytes& body) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  // The first byte is the type's index in kTypes, which the fuzzer reads back with data[0] %
  // kTypeCount; a name missing from the table gets 0, "Object".
  out << static_cast<char>(tl::fuzz::TypeIndex(type)) << body;
  ++written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tl_fuzz_seeds <data dir> <output dir>\n";
    return 2;
  }
  std::string data = argv[1], dir = argv[2];
  // Shared by both loops, so names stay in one sequence: after 40 vectors the first gzip seed is
  // gzip-40.
  int n = 0;
  nlohmann::json tl = Load(data, "tl.json"), gzip = Load(data, "gzip.json");
  for (const auto& c : tl["cases"]) {
    std::string group = c["group"];
    // Base cases with a value are read as bytes and the rest as Object; the name checks below then
    // override this for cases that need a type of their own.
    const char* type = group == "base" ? (c.contains("value") ? "bytes" : "Object") : "Object";
    if (c["name"] == "Vector<long>") type = "Vector<long>";
    if (c["name"] == "Bool true" || c["name"] == "Bool false") type = "Bool";
    if (c["name"] == "msg_container [msgs_ack, ping]") type = "MessageContainer";
    Write(dir, "vector-" + std::to_string(n++), type, FromHex(c["hex"]));
  }
  for (const auto& c : gzip["cases"]) {
    bool rpc = c.contains("message");
    // A case with a message is seeded as a whole RpcResult, one without it as the gzip_packed
    // object alone.
    Write(dir, "gzip-" + std::to_string(n++), rpc ? "RpcResult" : "Object",
          FromHex(rpc ? c["message"].get<std::string>() : c["gzip_packed"].get<std::string>()));
  }
  Write(dir, "dialogs-slice", "messages.Dialogs", *tl::Encode(tl::samples::DialogsSlice(3)));
  Write(dir, "config", "Config", *tl::Encode(tl::samples::Config()));
  Write(dir, "users", "Vector<User>", *tl::EncodeAs(tl::Vector{tl::samples::User(1), tl::samples::User(2)}, "Vector<User>"));
  std::cout << "wrote " << written << " seeds to " << dir << "\n";
  return 0;
}
