/*
 * Rewrites the patient elements near the start of a data set to a given identity. The old values
 * are kept in an Original Attributes Sequence item, and on an ID or issuer change the old identity
 * also goes into Other Patient IDs Sequence. coerce_patient records the bytes below head_end.
 * split_elements cuts them into top-level elements, choose_encoding decides how the new texts are
 * written, and rewrite_head merges replaced, removed and added elements back in tag order. The
 * caller writes the returned head followed by the source bytes from CoercedHead's count on.
 */
#include "dicom/patient_coercion.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "common/byte_order.hpp"
#include "common/utf8.hpp"
#include "dicom/element_writer.hpp"
#include "dicom/text_decoder.hpp"
#include "dicom/vr.hpp"

namespace dederu::dicom {

namespace {

constexpr std::uint32_t specific_character_set = make_tag(0x0008, 0x0005);
constexpr std::uint32_t patient_name = make_tag(0x0010, 0x0010);
constexpr std::uint32_t patient_id = make_tag(0x0010, 0x0020);
constexpr std::uint32_t issuer_of_patient_id = make_tag(0x0010, 0x0021);
constexpr std::uint32_t type_of_patient_id = make_tag(0x0010, 0x0022);
constexpr std::uint32_t issuer_qualifiers_sequence = make_tag(0x0010, 0x0024);
constexpr std::array<std::uint32_t, 3> issuer_tags{issuer_of_patient_id, type_of_patient_id,
                                                   issuer_qualifiers_sequence};
constexpr std::uint32_t patient_birth_date = make_tag(0x0010, 0x0030);
constexpr std::uint32_t patient_sex = make_tag(0x0010, 0x0040);
constexpr std::uint32_t other_patient_ids_sequence = make_tag(0x0010, 0x1002);
constexpr std::uint32_t modified_attributes_sequence = make_tag(0x0400, 0x0550);
constexpr std::uint32_t original_attributes_sequence = make_tag(0x0400, 0x0561);
constexpr std::uint32_t attribute_modification_datetime = make_tag(0x0400, 0x0562);
constexpr std::uint32_t modifying_system = make_tag(0x0400, 0x0563);
constexpr std::uint32_t source_of_previous_values = make_tag(0x0400, 0x0564);
constexpr std::uint32_t reason_for_modification = make_tag(0x0400, 0x0565);

// Every element that may change lies below this tag.
constexpr std::uint32_t head_end = original_attributes_sequence + 1;

constexpr std::string_view modifying_system_name = "TARVOLIN DEDERU";
constexpr std::string_view coerce_reason = "COERCE";
constexpr std::size_t max_lo_length = 64;

std::string rewrite_error(std::string_view detail) {
  return fmt::format("Patientendaten lassen sich nicht umschreiben: {}", detail);
}

// Hands on what it reads and keeps a copy of every byte read or skipped, up to a limit.
class RecordingSource final : public ByteSource {
 public:
  // The limit counts recorded bytes. Once a read or skip would pass it, exhausted stays true and
  // every later read and skip fails.
  RecordingSource(ByteSource& inner, std::uint64_t limit) : inner_(inner), limit_(limit) {}

  std::uint64_t remaining() const override { return inner_.remaining(); }
  bool at_end() override { return inner_.at_end(); }
  std::optional<std::string> limit_text() const override { return inner_.limit_text(); }
  bool read(std::uint8_t* out, std::size_t n) override {
    if (!room_for(n) || !inner_.read(out, n)) return false;
    recorded_.insert(recorded_.end(), out, out + n);
    return true;
  }
  // Peeks are not recorded, so the record holds exactly the bytes the walk consumed, in order.
  bool peek(std::uint8_t* out, std::size_t n) override { return inner_.peek(out, n); }
  bool skip(std::uint64_t n) override {
    if (!room_for(n)) return false;
    const auto at = recorded_.size();
    recorded_.resize(at + static_cast<std::size_t>(n));
    // Skipped bytes are read into the record rather than dropped, so the recorded head is a
    // contiguous copy of the input.
    return inner_.read(recorded_.data() + at, static_cast<std::size_t>(n));
  }

  bool exhausted() const { return exhausted_; }
  Bytes take() { return std::move(recorded_); }

 private:
  bool room_for(std::uint64_t n) {
    // Written as a subtraction so that a large n cannot overflow a sum. recorded_ never grows past
    // limit_, so the difference does not wrap.
    if (n > limit_ - recorded_.size()) exhausted_ = true;
    return !exhausted_;
  }

  ByteSource& inner_;
  std::uint64_t limit_;
  Bytes recorded_;
  bool exhausted_ = false;
};

// A top-level element located in the recorded head. bytes views that buffer, so the buffer must
// outlive the element. length is the raw field and may be the undefined length.
struct Element {
  std::uint32_t tag = 0;
  std::string vr;  // empty in Implicit VR
  std::size_t header_size = 0;
  std::uint32_t length = 0;
  ByteView bytes;  // header and value

  ByteView value() const { return bytes.subspan(header_size); }
};

// As the walk reads it: a VR of two capitals that no standard knows yet is taken for
// a future one, with a long length.
bool long_length_field(std::string_view vr) {
  static constexpr std::array<std::string_view, 21> short_vrs{
      "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
      "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};
  // For example, "OB" is long by has_long_length, "ZZ" is taken as long with a 12-byte header, and
  // "SH" or a lowercase "ab" stays short.
  if (has_long_length(vr)) return true;
  const auto capital = [](char c) { return c >= 'A' && c <= 'Z'; };
  return capital(vr[0]) && capital(vr[1]) &&
         std::find(short_vrs.begin(), short_vrs.end(), vr) == short_vrs.end();
}

// Header layouts: Implicit VR has 8 bytes with a 32-bit length at offset 4. Explicit short has 8
// bytes with a 16-bit length at 6. Explicit long has 12 bytes with a 32-bit length at 8, after two
// reserved bytes. Only the header is checked against the size.
Result<Element> read_header(ByteView bytes, WalkSyntax syntax) {
  const auto order = byte_order(syntax);
  Element e;
  e.bytes = bytes;
  if (bytes.size() < 8) return fail(rewrite_error("ein Element ist abgeschnitten"));
  e.tag = make_tag(load_u16(bytes.data(), order), load_u16(bytes.data() + 2, order));
  if (!syntax.explicit_vr) {
    e.header_size = 8;
    e.length = load_u32(bytes.data() + 4, order);
    return e;
  }
  e.vr.assign(bytes.begin() + 4, bytes.begin() + 6);
  if (long_length_field(e.vr)) {
    if (bytes.size() < 12) return fail(rewrite_error("ein Element ist abgeschnitten"));
    e.header_size = 12;
    e.length = load_u32(bytes.data() + 8, order);
  } else {
    e.header_size = 8;
    e.length = load_u16(bytes.data() + 6, order);
  }
  return e;
}

std::string tag_text(std::uint32_t tag) {
  // E.g. "(0010,0020)".
  return fmt::format("({:04X},{:04X})", tag >> 16, tag & 0xFFFF);
}

// Splits the leading elements into top-level elements, each walked as the gate walks
// it. Elements out of ascending order are refused: a second patient element hidden
// behind a later one would go out unchanged.
Result<std::vector<Element>> split_elements(ByteView head, WalkSyntax syntax) {
  std::vector<Element> elements;
  SpanSource source(head);
  while (!source.at_end()) {
    // Offsets into head, derived from what the source has left to read.
    const auto start = head.size() - source.remaining();
    std::array<std::uint8_t, 4> b{};
    if (!source.peek(b.data(), b.size()))
      return fail(rewrite_error("ein Element ist abgeschnitten"));
    const auto order = byte_order(syntax);
    const auto tag = make_tag(load_u16(b.data(), order), load_u16(b.data() + 2, order));
    // Walking below tag + 1 takes exactly this element, nested sequences included, the same way
    // the gate walks it.
    if (auto walked = walk_elements_below(source, syntax, tag + 1); !walked) {
      return fail(rewrite_error(walked.error()));
    }
    const auto end = head.size() - source.remaining();
    auto element = read_header(head.subspan(start, end - start), syntax);
    if (!element) return fail(element.error());
    const bool defined = element->length != undefined_value_length;
    // Besides elements out of order, three other cases are refused with the same message: a
    // repeated tag, an element the walk consumed nothing of, and an element whose defined length
    // disagrees with the walked span.
    if (end == start ||
        (defined && element->header_size + std::uint64_t{element->length} != end - start) ||
        (!elements.empty() && elements.back().tag >= tag)) {
      return fail(rewrite_error(fmt::format(
          "die Elemente stehen nicht in aufsteigender Reihenfolge (bei {})", tag_text(tag))));
    }
    elements.push_back(std::move(*element));
  }
  return elements;
}

std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The character set a value is written in, by the name the data set declares.
std::optional<std::string_view> iconv_name(std::string_view declared) {
  // Only the single terms listed map. Any other declaration yields none, and then only ASCII texts
  // can be written.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> names{{
      {"ISO_IR 100", "ISO-8859-1"},
      {"ISO 2022 IR 100", "ISO-8859-1"},
      {"ISO_IR 101", "ISO-8859-2"},
      {"ISO 2022 IR 101", "ISO-8859-2"},
      {"ISO_IR 109", "ISO-8859-3"},
      {"ISO_IR 110", "ISO-8859-4"},
      {"ISO_IR 144", "ISO-8859-5"},
      {"ISO_IR 127", "ISO-8859-6"},
      {"ISO_IR 126", "ISO-8859-7"},
      {"ISO_IR 138", "ISO-8859-8"},
      {"ISO_IR 148", "ISO-8859-9"},
      {"ISO_IR 203", "ISO-8859-15"},
      {"ISO 2022 IR 148", "ISO-8859-9"},
      {"ISO_IR 166", "TIS-620"},
      {"ISO_IR 192", "UTF-8"},
      {"GB18030", "GB18030"},
      {"GBK", "GBK"},
  }};
  for (const auto& [dicom_name, name] : names) {
    if (dicom_name == declared) return name;
  }
  return std::nullopt;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> convert(std::string_view utf8, std::string_view to) {
  // A UTF-8 target passes the text through without conversion.
  if (to == "UTF-8") return std::string(utf8);
  iconv_t converter = ::iconv_open(std::string(to).c_str(), "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Room for four output bytes per input byte, plus slack, because the conversion runs in one
  // call.
  std::string out(utf8.size() * 4 + 8, '\0');
  auto* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* next = out.data();
  std::size_t out_left = out.size();
  // The second call, with null input, flushes any shift state. A character the target lacks makes
  // the first call fail, so the whole value is refused rather than approximated.
  const bool done =
      ::iconv(converter, &in, &in_left, &next, &out_left) != static_cast<std::size_t>(-1) &&
      ::iconv(converter, nullptr, nullptr, &next, &out_left) != static_cast<std::size_t>(-1);
  ::iconv_close(converter);
  // Input left over means the text was not fully converted.
  if (!done || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

// How the new texts are written. A data set that declares its set keeps it where the
// new texts fit; one that declares none is declared as the reader takes its bytes:
// UTF-8 where every text beyond ASCII is valid UTF-8, else Latin-1. Where the new
// texts do not fit that set, every text of the data set is written anew in UTF-8
// (`all_to_utf8`), which only a full re-encode can do.
struct TextEncoding {
  std::optional<std::string> new_declaration;
  std::optional<std::string_view> charset;  // none: ASCII only
  std::string declared;
  bool all_to_utf8 = false;
};

constexpr std::string_view latin1 = "ISO-8859-1";

// For example, with no declaration, stored texts all ASCII and a new name "Müller": the name does
// not fit ASCII but fits Latin-1, so ISO_IR 100 is declared. A name in Greek letters would fit
// neither, so ISO_IR 192 is declared. The birth date and sex are not tested here.
TextEncoding choose_encoding(const HeldTexts& held, const PatientIdentity& identity) {
  TextEncoding encoding;
  const auto declared = trimmed(held.declared);
  encoding.declared = std::string(declared);
  const std::array<const std::optional<std::string>*, 2> optional_texts{&identity.name,
                                                                        &identity.issuer};
  const auto new_texts_fit = [&](std::string_view charset) {
    if (!is_ascii(identity.patient_id) && !convert(identity.patient_id, charset)) return false;
    return std::all_of(optional_texts.begin(), optional_texts.end(), [&](const auto* text) {
      return !*text || is_ascii(**text) || convert(**text, charset).has_value();
    });
  };
  const auto declare = [&](std::string_view name, std::string_view charset) {
    encoding.new_declaration = std::string(name);
    encoding.charset = charset;
  };
  const auto all_to_utf8 = [&] {
    encoding.all_to_utf8 = true;
    declare("ISO_IR 192", "UTF-8");
  };
  // A blank declaration and ISO_IR 6 are handled alike.
  if (declared.empty() || declared == "ISO_IR 6") {
    if (!held.beyond_ascii) {
      // Nothing to declare: charset stays none, and every new text is ASCII.
      if (new_texts_fit("ASCII")) return encoding;
      if (new_texts_fit(latin1)) {
        declare("ISO_IR 100", latin1);
      } else {
        declare("ISO_IR 192", "UTF-8");
      }
    } else if (held.all_utf8) {
      // The stored texts already read as UTF-8, so declaring UTF-8 keeps them readable.
      declare("ISO_IR 192", "UTF-8");
    } else if (!held.some_utf8 && new_texts_fit(latin1)) {
      declare("ISO_IR 100", latin1);
    } else {
      all_to_utf8();
    }
    return encoding;
  }
  // A set the table does not know leaves charset empty without all_to_utf8. encode_text then
  // refuses any new text beyond ASCII.
  encoding.charset = iconv_name(declared);
  // A set the program cannot read keeps the texts it can hold: ASCII.
  if (encoding.charset && !new_texts_fit(*encoding.charset)) all_to_utf8();
  return encoding;
}

Result<std::string> encode_text(const TextEncoding& encoding, std::string_view utf8) {
  // ASCII goes out as it is under any set.
  if (is_ascii(utf8)) return std::string(utf8);
  std::optional<std::string> converted;
  if (encoding.charset) converted = convert(utf8, *encoding.charset);
  if (!converted) {
    return fail(
        rewrite_error(fmt::format("„{}“ passt nicht in den Zeichensatz {} der Datei", utf8,
                                  encoding.declared.empty() ? "ISO_IR 6" : encoding.declared)));
  }
  return *converted;
}

// One item more at the end of an existing sequence.
Result<Bytes> append_item(const Element& sequence, ByteView content, const ElementWriter& writer) {
  // Implicit VR carries no VR to check.
  if (writer.syntax().explicit_vr && sequence.vr != "SQ") {
    return fail(rewrite_error(fmt::format("{} ist keine Sequenz", tag_text(sequence.tag))));
  }
  Bytes item;
  writer.item(item, content);
  Bytes out;
  // With undefined length, the last 8 bytes must be the sequence delimitation item, a tag with
  // zero length. The new item goes in before it, and the header is kept.
  if (sequence.length == undefined_value_length) {
    Bytes delimiter;
    writer.tag(delimiter, sequence_end_tag);
    writer.u32(delimiter, 0);
    const auto bytes = sequence.bytes;
    if (bytes.size() < sequence.header_size + 8 ||
        !std::equal(delimiter.begin(), delimiter.end(), bytes.end() - 8)) {
      return fail(rewrite_error(fmt::format("{} endet ohne Sequenzende", tag_text(sequence.tag))));
    }
    out.assign(bytes.begin(), bytes.end() - 8);
    out.insert(out.end(), item.begin(), item.end());
    out.insert(out.end(), delimiter.begin(), delimiter.end());
    return out;
  }
  // With a defined length, the header is rewritten with the old length plus the item's size. A sum
  // that reaches undefined_value_length would read as undefined, so it is refused.
  const std::uint64_t length = std::uint64_t{sequence.length} + item.size();
  if (length >= undefined_value_length) {
    return fail(rewrite_error(fmt::format("{} ist zu lang", tag_text(sequence.tag))));
  }
  writer.header(out, sequence.tag, "SQ", static_cast<std::uint32_t>(length));
  const auto value = sequence.value();
  out.insert(out.end(), value.begin(), value.end());
  out.insert(out.end(), item.begin(), item.end());
  return out;
}

Result<Bytes> rewrite_head(ByteView head, WalkSyntax syntax, const PatientIdentity& identity,
                           std::string_view modified_at, const HeldTexts& held) {
  auto elements = split_elements(head, syntax);
  if (!elements) return fail(elements.error());
  std::map<std::uint32_t, const Element*> by_tag;
  // Pointers into elements, which stays unchanged for the rest of the function.
  for (const auto& e : *elements) by_tag[e.tag] = &e;
  const auto old_value = [&](std::uint32_t tag) -> std::optional<std::string_view> {
    const auto it = by_tag.find(tag);
    if (it == by_tag.end()) return std::nullopt;
    // These are raw value bytes, padding included; callers trim before they compare.
    return as_text(it->second->value());
  };

  const auto encoding = choose_encoding(held, identity);
  // texts_need_utf8 lets a caller detect this case before calling coerce_patient.
  if (encoding.all_to_utf8) {
    return fail(rewrite_error("die Texte der Datei müssen erst nach UTF-8 umgeschrieben werden"));
  }
  const ElementWriter writer(syntax);

  // What goes out instead: an element's new bytes, or nothing where it is removed.
  std::map<std::uint32_t, std::optional<Bytes>> replaced;
  std::vector<std::uint32_t> modified;
  const auto set_text = [&](std::uint32_t tag, std::string_view vr,
                            std::string_view utf8) -> Status {
    auto encoded = encode_text(encoding, utf8);
    if (!encoded) return fail(encoded.error());
    const auto old = old_value(tag);
    // An old "12345 " and a new "12345" count as unchanged. An absent element with an empty new
    // value needs no element either.
    if (old && trimmed(*old) == *encoded) return {};
    if (!old && encoded->empty()) return {};
    Bytes bytes;
    writer.text(bytes, tag, vr, *encoded);
    // An existing element gets its replacement in place. A new one is added later in tag order by
    // the merge below.
    replaced[tag] = std::move(bytes);
    modified.push_back(tag);
    return {};
  };

  if (auto ok = set_text(patient_id, "LO", identity.patient_id); !ok) return fail(ok.error());
  const bool id_changed = replaced.contains(patient_id);
  // The issuer is three elements: its name, the type of the ID, and the qualifiers that
  // name the issuing hospital. They are replaced or removed together when the identity
  // changes, or an archive keying patients by ID and issuer files another patient.
  // A given issuer that is empty is a local patient without one; a missing one goes
  // with the file's ID.
  bool issuer_changed = id_changed;
  std::optional<std::string> new_issuer;
  // Example: the file has ID "1", issuer "A" and type "TEXT", and the new identity is ID "2" with
  // issuer "A". The ID change sets issuer_changed, and all three issuer elements are scheduled for
  // removal. Because the issuer text is equal, the issuer is then unscheduled and stays, while the
  // type goes.
  if (identity.issuer) {
    auto encoded = encode_text(encoding, *identity.issuer);
    if (!encoded) return fail(encoded.error());
    const bool had_issuer = std::any_of(issuer_tags.begin(), issuer_tags.end(),
                                        [&](std::uint32_t tag) { return by_tag.contains(tag); });
    // The issuer changes when its name differs, or when an empty issuer is given while any of the
    // three elements is present.
    if (trimmed(old_value(issuer_of_patient_id).value_or("")) != *encoded ||
        (encoded->empty() && had_issuer)) {
      issuer_changed = true;
    }
    if (!encoded->empty()) new_issuer = std::move(*encoded);
  }
  if (issuer_changed) {
    for (const auto tag : issuer_tags) {
      if (by_tag.contains(tag)) {
        // All present issuer elements are removed first; a new issuer name is written below.
        replaced[tag] = std::nullopt;
        modified.push_back(tag);
      }
    }
    if (new_issuer && trimmed(old_value(issuer_of_patient_id).value_or("")) != *new_issuer) {
      Bytes bytes;
      writer.text(bytes, issuer_of_patient_id, "LO", *new_issuer);
      replaced[issuer_of_patient_id] = std::move(bytes);
      // A present issuer was already listed as modified by the loop above, so only a newly added
      // one is listed here.
      if (!by_tag.contains(issuer_of_patient_id)) modified.push_back(issuer_of_patient_id);
    } else if (new_issuer) {
      // The same issuer stays, without the old ID's type and qualifiers.
      replaced.erase(issuer_of_patient_id);
      std::erase(modified, issuer_of_patient_id);
    }
  }
  if (identity.name) {
    if (auto ok = set_text(patient_name, "PN", *identity.name); !ok) return fail(ok.error());
  }
  if (identity.birth_date) {
    // An empty birth date clears an existing element and adds none where there was none.
    if (auto ok = set_text(patient_birth_date, "DA", *identity.birth_date); !ok) {
      return fail(ok.error());
    }
  }
  if (identity.sex) {
    if (auto ok = set_text(patient_sex, "CS", *identity.sex); !ok) return fail(ok.error());
  }
  // Nothing changed: the head goes back as it came, with no declaration, no sequences and no
  // group-length changes.
  if (modified.empty()) return Bytes(head.begin(), head.end());
  // Sorted so that the old values go into the item in ascending tag order.
  std::sort(modified.begin(), modified.end());

  // Set after the unchanged check, so the declaration only changes along with a real rewrite. It
  // is not listed among the modified attributes.
  if (encoding.new_declaration) {
    Bytes bytes;
    writer.text(bytes, specific_character_set, "CS", *encoding.new_declaration);
    replaced[specific_character_set] = std::move(bytes);
  }
  // The old elements as they were, or empty where the data set had none.
  const auto old_element = [&](Bytes& out, std::uint32_t tag, std::string_view vr) {
    const auto it = by_tag.find(tag);
    if (it != by_tag.end()) {
      out.insert(out.end(), it->second->bytes.begin(), it->second->bytes.end());
    } else {
      // An attribute that was absent is recorded as present and empty, with a zero-length header.
      writer.header(out, tag, vr, 0);
    }
  };
  const auto vr_of = [](std::uint32_t tag) -> std::string_view {
    switch (tag) {
      case patient_name:
        return "PN";
      case patient_birth_date:
        return "DA";
      case patient_sex:
      case type_of_patient_id:
        return "CS";
      case issuer_qualifiers_sequence:
        return "SQ";
      default:
        return "LO";
    }
  };
  Bytes old_values;
  for (const auto tag : modified) old_element(old_values, tag, vr_of(tag));
  Bytes original;
  // The item holds the Modified Attributes Sequence with one item of old values, then the time,
  // the modifying system, the source of previous values (the old issuer, trimmed, possibly empty)
  // and the reason.
  writer.sequence(original, modified_attributes_sequence, std::span(&old_values, 1));
  writer.text(original, attribute_modification_datetime, "DT", modified_at);
  writer.text(original, modifying_system, "LO", modifying_system_name);
  writer.text(original, source_of_previous_values, "LO",
              trimmed(old_value(issuer_of_patient_id).value_or("")));
  writer.text(original, reason_for_modification, "CS", coerce_reason);

  const auto add_item = [&](std::uint32_t tag, const Bytes& content) -> Status {
    const auto it = by_tag.find(tag);
    Bytes bytes;
    if (it == by_tag.end()) {
      writer.sequence(bytes, tag, std::span(&content, 1));
    } else {
      auto appended = append_item(*it->second, content, writer);
      if (!appended) return fail(appended.error());
      bytes = std::move(*appended);
    }
    replaced[tag] = std::move(bytes);
    return {};
  };
  // A new item is added on every rewrite that changes something. Existing items are kept, so
  // earlier coercions stay on record.
  if (auto ok = add_item(original_attributes_sequence, original); !ok) return fail(ok.error());
  // issuer_changed is also set by any ID change.
  if (issuer_changed) {
    // The foreign identity whole: ID, issuer, type and qualifiers as the file had them.
    Bytes other;
    old_element(other, patient_id, "LO");
    const auto kept = [&](std::uint32_t tag) {
      const auto value = old_value(tag);
      return value && !trimmed(*value).empty();
    };
    if (kept(issuer_of_patient_id)) old_element(other, issuer_of_patient_id, "LO");
    if (kept(type_of_patient_id)) {
      old_element(other, type_of_patient_id, "CS");
    } else {
      // When the type is absent or blank, "TEXT" is written.
      writer.text(other, type_of_patient_id, "CS", "TEXT");
    }
    if (by_tag.contains(issuer_qualifiers_sequence)) {
      old_element(other, issuer_qualifiers_sequence, "SQ");
    }
    if (auto ok = add_item(other_patient_ids_sequence, other); !ok) return fail(ok.error());
  }
  // A group length would no longer hold for a group whose elements changed; it is
  // retired, so it goes.
  for (const auto& [tag, _] : std::map(replaced)) {
    // The loop runs over a copy because it inserts into replaced. A change to (0010,0020) removes
    // (0010,0000) if the head has it.
    const auto group_length = tag & 0xFFFF0000;
    if (by_tag.contains(group_length)) replaced[group_length] = std::nullopt;
  }

  Bytes out;
  out.reserve(head.size() + 1024);
  // A merge of two ascending sequences: the head's elements and the replaced map.
  auto next = replaced.begin();
  const auto emit_until = [&](std::uint32_t tag) {
    for (; next != replaced.end() && next->first < tag; ++next) {
      // Tags the head already has are handled in the main loop. Here only added elements go out,
      // and a removal of an absent tag writes nothing.
      if (next->second && !by_tag.contains(next->first)) {
        out.insert(out.end(), next->second->begin(), next->second->end());
      }
    }
  };
  for (const auto& e : *elements) {
    emit_until(e.tag);
    const auto it = replaced.find(e.tag);
    if (it == replaced.end()) {
      out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    } else if (it->second) {
      out.insert(out.end(), it->second->begin(), it->second->end());
    }
  }
  // Every added tag lies below head_end, so this emits whatever is left.
  emit_until(head_end);
  return out;
}

// A PN value of up to three component groups, each at most 64 characters.
bool valid_person_name(std::string_view name) {
  // Groups are separated by "="; "A=B=C=D" fails at the fourth. Characters are counted as UTF-8
  // lead bytes, i.e. bytes that are not 10xxxxxx.
  std::size_t groups = 0;
  std::size_t start = 0;
  for (;;) {
    const auto end = name.find('=', start);
    const auto group = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (++groups > 3) return false;
    std::size_t characters = 0;
    for (char c : group) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    if (characters > max_lo_length) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool has_control_or_backslash(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Backslash separates values, so it cannot appear inside one.
    return byte < 0x20 || byte == 0x7F || c == '\\';
  });
}

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool valid_date(std::string_view date) {
  // Only the shape is checked: eight digits, month 1 to 12, day 1 to 31. The day is not checked
  // against the month.
  if (date.size() != 8 ||
      !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int month = (date[4] - '0') * 10 + (date[5] - '0');
  const int day = (date[6] - '0') * 10 + (date[7] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

// Refuses values that the element rules would not admit. The patient ID is required; the other
// fields are optional, and an empty birth date or sex is allowed.
Status check_patient_identity(const PatientIdentity& identity) {
  const auto invalid = [](std::string_view what, std::string_view rule) {
    return fail(fmt::format("Ungültiger Patient: {} {}", what, rule));
  };
  const auto lo = [&](std::string_view what, std::string_view value) -> Status {
    if (!is_valid_utf8(value) || has_control_or_backslash(value)) {
      return invalid(what, "enthält Steuerzeichen oder „\\“");
    }
    if (character_count(value) > max_lo_length) {
      return invalid(what, fmt::format("ist länger als {} Zeichen", max_lo_length));
    }
    return {};
  };
  // A patient ID made only of spaces counts as empty.
  if (trimmed(identity.patient_id).empty()) return invalid("Patienten-ID", "ist leer");
  if (auto ok = lo("Patienten-ID", identity.patient_id); !ok) return ok;
  if (identity.issuer) {
    if (auto ok = lo("Herausgeber der Patienten-ID", *identity.issuer); !ok) return ok;
  }
  if (identity.name) {
    if (!is_valid_utf8(*identity.name) || has_control_or_backslash(*identity.name)) {
      return invalid("Name", "enthält Steuerzeichen oder „\\“");
    }
    if (!valid_person_name(*identity.name)) {
      return invalid("Name", fmt::format("ist länger als {} Zeichen", max_lo_length));
    }
  }
  // Empty values pass here; rewrite_head then clears the element.
  if (identity.birth_date && !identity.birth_date->empty() && !valid_date(*identity.birth_date)) {
    return invalid("Geburtsdatum", "ist kein Datum JJJJMMTT");
  }
  if (identity.sex && !identity.sex->empty() && *identity.sex != "M" && *identity.sex != "F" &&
      *identity.sex != "O") {
    return invalid("Geschlecht", "ist nicht M, F oder O");
  }
  return {};
}

std::string modification_time_now() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // UTC with an explicit +0000 offset, as YYYYMMDDHHMMSS for the DT element.
  return fmt::format("{:%Y%m%d%H%M%S}+0000", fmt::gmtime(now));
}

bool texts_need_utf8(const HeldTexts& held, const PatientIdentity& identity) {
  // Lets a caller learn, before coerce_patient, whether the rewrite would fail for lack of a full
  // UTF-8 re-encode.
  return choose_encoding(held, identity).all_to_utf8;
}

Result<CoercedHead> coerce_patient(ByteSource& source, WalkSyntax syntax,
                                   const PatientIdentity& identity, std::string_view modified_at,
                                   const HeldTexts& held) {
  RecordingSource recording(source, max_coerced_head);
  // Stops before the first element at or past head_end, so the recorded head also holds the
  // Original Attributes Sequence that may get an item appended.
  const auto walked = walk_elements_below(recording, syntax, head_end);
  // Checked before walked: a read refused at the limit also fails the walk, and the size message
  // is the one to report.
  if (recording.exhausted()) {
    return fail(rewrite_error(
        fmt::format("mehr als {} MiB vor den Patientendaten", max_coerced_head / (1024 * 1024))));
  }
  if (!walked) return fail(rewrite_error(walked.error()));
  const auto head = recording.take();
  auto rewritten = rewrite_head(head, syntax, identity, modified_at, held);
  if (!rewritten) return fail(rewritten.error());
  // The second value is the number of input bytes the new head stands for; the caller continues
  // copying the source from there.
  return CoercedHead{std::move(*rewritten), head.size()};
}

Result<Bytes> coerce_patient(ByteView data_set, WalkSyntax syntax, const PatientIdentity& identity,
                             std::string_view modified_at) {
  SpanSource whole(data_set);
  // Two passes over the same span: the first gathers the texts of the whole data set, and a fresh
  // source then reads the head.
  const auto held = walk_texts(whole, syntax);
  if (!held) return fail(rewrite_error(held.error()));
  SpanSource source(data_set);
  auto head = coerce_patient(source, syntax, identity, modified_at, *held);
  if (!head) return fail(head.error());
  Bytes out = std::move(head->bytes);
  // The rest of the data set follows unchanged after the bytes the head replaced.
  out.insert(out.end(), data_set.begin() + static_cast<std::ptrdiff_t>(head->replaced),
             data_set.end());
  return out;
}

}  // namespace dederu::dicom
