/*
 * Translates between raw mail bytes and plain structures with GMime. Reading parses the whole
 * message, takes the address, subject and date headers, then walks the parts, sorting them into
 * body text and attachment names. Writing assembles headers and a single UTF-8 text part and
 * serialises them with CRLF line ends. Each public function initialises GMime before its first
 * call into the library, and Ref releases the objects created along the way.
 */
#include "connectors/mime.hpp"

#include <gmime/gmime.h>

#include <mutex>
#include "connectors/fields.hpp"


namespace velk::connectors {
namespace {

// call_once makes this cheap to repeat and lets several threads arrive at once; the later ones
// wait until the first has finished.
void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Drops a GObject reference at the end of a scope.
template <class T>
struct Ref {
  // Takes over the reference the caller holds; null is allowed and marks a failed creation. get()
  // only lends the pointer.
  T* p = nullptr;
  explicit Ref(T* ptr) : p(ptr) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  // A copy would release the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

// The first mailbox of an address list; groups are searched for their first member in order.
InternetAddressMailbox* first_mailbox(InternetAddressList* list) {
  if (list == nullptr) return nullptr;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) return INTERNET_ADDRESS_MAILBOX(a);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      // An empty group yields null, and the search goes on with the next entry.
      if (auto* m = first_mailbox(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)))) return m;
    }
  }
  return nullptr;
}

// Flattens groups into the same list, in header order. Display names are dropped, entries without
// an address are skipped, and duplicates stay.
void collect_addresses(InternetAddressList* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  for (int i = 0; i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      std::string addr = text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
      if (!addr.empty()) out.push_back(std::move(addr));
    } else if (INTERNET_ADDRESS_IS_GROUP(a)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
    }
  }
}

// State handed to visit_part through GMime's untyped data pointer; `mail` is borrowed from
// parse_mail.
struct Walk {
  ParsedMail* mail;
  std::vector<connectors::AttachmentPart> attachments;
};

// Keeps a missing parameter apart from an empty one.
std::optional<std::string> optional_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

void visit_part(GMimeObject* /*parent*/, GMimeObject* part, gpointer data) {
  auto* walk = static_cast<Walk*>(data);
  // Containers carry no content of their own; the walk calls this function for their children
  // separately.
  if (GMIME_IS_MULTIPART(part)) return;
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  const bool marked_attachment = disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool plain = type != nullptr && g_mime_content_type_is_type(type, "text", "plain");
  const bool html = type != nullptr && g_mime_content_type_is_type(type, "text", "html");
  // A text part marked as an attachment is not body text, even when it is text/plain.
  if (!marked_attachment && GMIME_IS_TEXT_PART(part) && (plain || html)) {
    auto& slot = plain ? walk->mail->text : walk->mail->html;
    // The first part of each kind wins. Later unmarked ones are dropped entirely: the return below
    // keeps them out of the attachments too.
    if (!slot) {
      char* content = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
      slot = text_of(content);
      g_free(content);
    }
    return;
  }
  // Whatever is not body text ends here, marked or not, an inline image for instance. Both
  // possible names are recorded, and attachment_names decides after the walk.
  walk->attachments.push_back(
      {optional_text(g_mime_object_get_content_disposition_parameter(part, "filename")),
       optional_text(g_mime_object_get_content_type_parameter(part, "name"))});
}

// A rough shape test: text on both sides of the last "@", and no blank, control character, quote,
// bracket or list separator. "ann@" fails; bytes from 0x80 up pass, so UTF-8 addresses are
// accepted.
bool valid_address(std::string_view addr) {
  auto at = addr.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == addr.size()) return false;
  for (unsigned char c : addr)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',' || c == ';' || c == '"') return false;
  return true;
}

}  // namespace

std::optional<ParsedMail> parse_mail(std::string_view bytes) {
  init_gmime();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return std::nullopt;

  ParsedMail mail;
  if (auto* m = first_mailbox(g_mime_message_get_from(message.get()))) {
    std::string name = text_of(internet_address_get_name(INTERNET_ADDRESS(m)));
    std::string addr = text_of(internet_address_mailbox_get_addr(m));
    if (!name.empty() && !addr.empty()) mail.from = name + " <" + addr + ">";
    else mail.from = addr.empty() ? name : addr;
  }
  collect_addresses(g_mime_message_get_to(message.get()), mail.to);
  mail.subject = text_of(g_mime_message_get_subject(message.get()));
  // Without a date the field stays unset. The GDateTime belongs to the message and must not be
  // released here.
  if (GDateTime* date = g_mime_message_get_date(message.get())) mail.date = g_date_time_to_unix(date);

  Walk walk{&mail, {}};
  g_mime_message_foreach(message.get(), visit_part, &walk);
  // Has to follow the walk, which fills the list.
  mail.attachments = connectors::attachment_names(walk.attachments);
  return mail;
}

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  // Also refuses an embedded NUL, at which the C string passed to the parser would end early.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  init_gmime();
  // A string_view need not end in NUL, which the parser requires.
  std::string copy(text);
  Ref<InternetAddressList> list(internet_address_list_parse(nullptr, copy.c_str()));
  if (!list || internet_address_list_length(list.get()) != 1) return std::nullopt;
  InternetAddress* a = internet_address_list_get_address(list.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return std::nullopt;
  Mailbox box{text_of(internet_address_get_name(a)), text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)))};
  if (!valid_address(box.address)) return std::nullopt;
  return box;
}

// Fails only for an empty recipient list or when serialising returns nothing. The addresses are
// used as they come, without another check.
std::expected<std::string, std::string> build_plain_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                                             std::string_view subject, std::string_view body) {
  if (to.empty()) return std::unexpected(std::string("The message has no recipient."));
  init_gmime();
  Ref<GMimeMessage> message(g_mime_message_new(TRUE));
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, from.name.empty() ? nullptr : from.name.c_str(),
                             from.address.c_str());
  for (const auto& r : to)
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_TO, r.name.empty() ? nullptr : r.name.c_str(),
                               r.address.c_str());
  // A line break in the subject would end the header; it becomes a space.
  std::string one_line(subject);
  for (auto& c : one_line)
    if (c == '\r' || c == '\n') c = ' ';
  g_mime_message_set_subject(message.get(), one_line.c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  // The message holds its own reference to the date, so the local one can go.
  g_date_time_unref(now);
  // Without an "@" rfind gives npos, which wraps to 0 on adding 1, and the whole address serves as
  // the domain.
  std::string domain = from.address.substr(from.address.rfind('@') + 1);
  char* id = g_mime_utils_generate_message_id(domain.c_str());
  g_mime_message_set_message_id(message.get(), id);
  g_free(id);

  Ref<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
  // The text stays UTF-8 (set_text would pick a narrower charset and convert to it).
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "utf-8");
  Ref<GMimeStream> content_stream(g_mime_stream_mem_new_with_buffer(body.data(), body.size()));
  Ref<GMimeDataWrapper> content(g_mime_data_wrapper_new_with_stream(content_stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part.get()), content.get());
  // Must come after the content is set, because GMime scans it to choose. The 7-bit constraint
  // means that "Grüße" is sent encoded, not as raw UTF-8 bytes.
  g_mime_part_set_content_encoding(
      GMIME_PART(part.get()), g_mime_part_get_best_content_encoding(GMIME_PART(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT));
  g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

  GMimeFormatOptions* format = g_mime_format_options_new();
  // Mail on the wire uses CRLF line ends, whatever the platform's own convention.
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  char* out = g_mime_object_to_string(GMIME_OBJECT(message.get()), format);
  g_mime_format_options_free(format);
  if (out == nullptr) return std::unexpected(std::string("The message could not be built."));
  // Copied first, since the buffer came from GLib and has to be returned with g_free.
  std::string bytes(out);
  g_free(out);
  return bytes;
}

}  // namespace velk::connectors
