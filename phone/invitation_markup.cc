#include "phone/invitation_markup.h"

#include <string_view>

#include "phone/message_text.h"
#include "support/text.h"

namespace veq {
namespace {

// The font name, two characters of code page 936: the peers match these bytes.
constexpr char kMarkupOpening[] = "<text><font size=\"9\" color=\"#000000\" name=\"\xCB\xCE\xCC\xE5\">";
constexpr char kMarkupClosing[] = ";</font></text>";

// Walks the keys in order over one text, each search starting where the
// previous value began.
class MarkupScanner {
 public:
  explicit MarkupScanner(std::string_view text) : text_(text) {}

  bool Find(std::string_view tag) {
    const size_t at = text_.find(tag, position_);
    if (at == std::string_view::npos) return false;
    position_ = at;
    return true;
  }

  // The value after `key` (one separator character skipped, unchecked) up to
  // the next ';'. False when the key, the value's start or the ';' is missing,
  // or the value has more than `limit` characters.
  bool Value(std::string_view key, size_t limit, std::string* value) {
    const size_t at = text_.find(key, position_);
    if (at == std::string_view::npos) return false;
    const size_t start = at + key.size() + 1;
    if (start > text_.size()) return false;
    const size_t end = text_.find(';', start);
    if (end == std::string_view::npos || end - start > limit) return false;
    value->assign(text_.substr(start, end - start));
    position_ = start;
    return true;
  }

 private:
  std::string_view text_;
  size_t position_ = 0;
};

}  // namespace

bool BuildInvitationMarkup(const char* serverAddress, int32_t serverPort, int32_t storageId,
                           const char* seed, const char* channelId, bool peerPublic,
                           std::string* markup) {
  std::string built;
  built.reserve(kInvitationMarkupLimit + 1);
  built += kMarkupOpening;
  built += kInvitationTag;
  built += ":storageid=";
  built += std::to_string(storageId);
  built += ";seed=";
  built += OrEmpty(seed);
  built += ";serverip:";
  built += OrEmpty(serverAddress);
  built += ";serverport:";
  built += std::to_string(serverPort);
  built += ";channelid:";
  built += OrEmpty(channelId);
  built += ";PeerPublicIP:";
  built += peerPublic ? '1' : '0';
  built += kMarkupClosing;
  if (built.size() > kInvitationMarkupLimit) {
    markup->clear();
    return false;
  }
  *markup = std::move(built);
  return true;
}

bool ParseInvitationMarkup(const char* text, InvitationKeys* keys) {
  if (text == nullptr) return false;
  MarkupScanner scanner{std::string_view(text)};
  InvitationKeys parsed;
  std::string port;
  std::string peerPublic;
  if (!scanner.Find(kInvitationTag) ||
      !scanner.Value("storageid", kMarkupKeyTextLimit, &parsed.storageIdText) ||
      !scanner.Value("seed", kMarkupKeyTextLimit, &parsed.seedText) ||
      !scanner.Value("serverip", kMarkupServerAddressLimit, &parsed.serverAddress) ||
      !scanner.Value("serverport", kMarkupServerPortLimit, &port) ||
      !scanner.Value("channelid", kMarkupKeyTextLimit, &parsed.channelIdText) ||
      !scanner.Value("PeerPublicIP", std::string_view::npos, &peerPublic)) {
    return false;
  }
  parsed.serverPort = DecimalValue(port);
  parsed.peerPublic = !peerPublic.empty() && peerPublic[0] == '1' ? 1 : 0;
  *keys = std::move(parsed);
  return true;
}

}  // namespace veq
