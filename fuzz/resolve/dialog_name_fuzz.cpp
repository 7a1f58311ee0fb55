// Any text as a dialog name, and as a URL. Parsing never crashes; a username it accepts passes
// the username checks and is accepted again bare, with "@", and inside every link form that can
// carry it; a phone number comes back as ASCII digits only; a parsed URL's host holds no
// delimiter or control.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "telegram/names/dialog_name.h"
#include "telegram/names/url.h"

namespace {

using qp::telegram::DialogName;

void Require(bool ok) {
  if (!ok) std::abort();
}

bool IsUsername(const qp::Result<DialogName>& got, std::string_view username) {
  return got && got->kind == DialogName::Kind::kUsername && got->value == username;
}

void CheckUsername(const std::string& u) {
  Require(qp::telegram::ValidateUsername(u).ok());
  Require(!u.empty() && u.size() <= 32);
  for (const std::string& form :
       {u, "@" + u, " " + u + "\n", "tg:resolve?domain=" + u, "tg://resolve?domain=" + u + "&x=y"}) {
    Require(IsUsername(qp::telegram::ParseDialogName(form), u));
  }
  // In an https link these two name an invite link and a message link.
  if (u == "joinchat" || u == "m") return;
  for (const std::string& form : {"t.me/" + u, "www.telegram.me/" + u + "/",
                                  "https://telegram.dog/" + u + "?start=1"}) {
    Require(IsUsername(qp::telegram::ParseDialogName(form), u));
  }
}

void CheckUrl(std::string_view text) {
  qp::Result<qp::telegram::Url> url = qp::telegram::ParseUrl(text);
  if (!url) {
    Require(!url.error().text.empty());
    return;
  }
  for (char c : url->host) {
    unsigned char b = static_cast<unsigned char>(c);
    Require(b >= 0x20 && b != 0x7F && std::string_view("/?#@ ").find(c) == std::string_view::npos);
  }
  Require(url->host.find(url->Hostname()) != std::string::npos);
  if (text.find('%') == std::string_view::npos) {
    Require(text.find(url->path) != std::string_view::npos);
  }
  (void)qp::telegram::QueryValue(url->rawQuery, "domain");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qp::Result<DialogName> got = qp::telegram::ParseDialogName(text);
  if (!got) {
    Require(!got.error().text.empty());
  } else if (got->kind == DialogName::Kind::kPhone) {
    Require(got->value.size() <= size);
    for (char c : got->value) Require(c >= '0' && c <= '9');
  } else {
    CheckUsername(got->value);
  }
  CheckUrl(text);
  return 0;
}
