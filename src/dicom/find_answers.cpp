/*
 * Decodes C-FIND answers. FindAnswerAssembler gathers command and data fragments from queued PDVs
 * into whole answers. read_found_patient and read_found_study walk an answer's identifier for the
 * wanted tags, decode the texts through the character set the identifier declares, and build the
 * records the searches use. broken_value judges a patient's texts against their VR limits so that
 * such answers can be left out. Study texts are cut to those limits instead.
 */
#include "dicom/find_answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "dicom/text_decoder.hpp"

namespace dederu::dicom {

namespace {

constexpr std::uint32_t specific_character_set = make_tag(0x0008, 0x0005);
constexpr std::uint32_t study_date = make_tag(0x0008, 0x0020);
constexpr std::uint32_t study_description = make_tag(0x0008, 0x1030);
constexpr std::uint32_t patient_name = make_tag(0x0010, 0x0010);
constexpr std::uint32_t patient_id = make_tag(0x0010, 0x0020);
constexpr std::uint32_t issuer_of_patient_id = make_tag(0x0010, 0x0021);
constexpr std::uint32_t patient_birth_date = make_tag(0x0010, 0x0030);
constexpr std::uint32_t patient_sex = make_tag(0x0010, 0x0040);
constexpr std::uint32_t number_of_patient_related_studies = make_tag(0x0020, 0x1200);

// The view borrows the bytes and is valid only while they live.
std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Gives an empty name when the identifier declares no character set, and the decoder is built from
// that.
std::string declared_charset(const std::map<std::uint32_t, Bytes>& values) {
  const auto it = values.find(specific_character_set);
  return it == values.end() ? std::string() : std::string(trimmed(as_text(it->second)));
}

// The values of one identifier, as UTF-8 texts.
class Identifier {
 public:
  // values_ is declared before decoder_, so it is initialised first. The decoder therefore reads
  // the moved-in map, not the moved-from argument.
  explicit Identifier(std::map<std::uint32_t, Bytes> values)
      : values_(std::move(values)), decoder_(declared_charset(values_)) {}

  // The raw value is trimmed before decoding and the result trimmed again. A missing tag gives an
  // empty text, the same as an empty value.
  std::string text(std::uint32_t tag, const char* delimiters = "\\") {
    const auto it = values_.find(tag);
    if (it == values_.end()) return {};
    return std::string(trimmed(decoder_.decode(trimmed(as_text(it->second)), delimiters)));
  }
  // Person names switch character sets at each component as well.
  std::string name(std::uint32_t tag) { return text(tag, "\\^="); }

  // Parsed from the raw bytes without character set decoding. A missing element gives nothing, and
  // integer_string_value decides the rest.
  std::optional<std::int64_t> integer(std::uint32_t tag) const {
    const auto it = values_.find(tag);
    if (it == values_.end()) return std::nullopt;
    return integer_string_value(as_text(it->second));
  }

 private:
  std::map<std::uint32_t, Bytes> values_;
  TextDecoder decoder_;
};

// Only the wanted tags are collected. The source reads from the caller's buffer, so the identifier
// must outlive the walk.
Result<std::map<std::uint32_t, Bytes>> walk_identifier(ByteView identifier, WalkSyntax syntax,
                                                       const std::set<std::uint32_t>& wanted) {
  SpanSource source(identifier);
  return walk_data_set(source, syntax, wanted);
}

constexpr std::size_t max_lo_characters = 64;
constexpr std::size_t max_cs_characters = 16;
constexpr std::size_t max_da_characters = 8;
// Three component groups of 64 and the two "=" between them.
constexpr std::size_t max_pn_characters = 3 * max_lo_characters + 2;

// False only for UTF-8 continuation bytes, so counting true bytes counts characters.
bool starts_character(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), starts_character));
}

// A UTF-8 text held to its VR's length before it reaches the page, whatever length
// the node sent: the first `most` characters and "…". One character past the VR's
// length, a cut text can never equal a value that keeps it (an ID cut short must not
// become another patient's).
std::string capped(std::string text, std::size_t most) {
  // With most 3, "abcdef" becomes "abc…" when the fourth character starts at i=3. A text of
  // exactly 3 characters never reaches seen == most and stays whole.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (starts_character(text[i]) && seen++ == most) {
      text.resize(i);
      text += "…";
      break;
    }
  }
  return text;
}

bool has_control_or_backslash(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\';
  });
}

// Reports the first fault found, control characters before length. It returns nothing when the
// value fits.
std::optional<std::string> broken_text(std::string_view what, std::string_view value,
                                       std::size_t max_characters) {
  if (has_control_or_backslash(value)) {
    return fmt::format("{} enthält Steuerzeichen oder „\\“", what);
  }
  if (characters(value) > max_characters) {
    return fmt::format("{} ist länger als {} Zeichen", what, max_characters);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> broken_value(const FoundPatient& patient) {
  if (auto broken = broken_text("Patienten-ID", patient.patient_id, max_lo_characters)) {
    return broken;
  }
  if (auto broken = broken_text("Aussteller der Patienten-ID", patient.issuer_of_patient_id,
                                max_lo_characters)) {
    return broken;
  }
  // Each of a name's three component groups is counted on its own.
  std::string_view name = patient.patient_name;
  // Splits on '='. For example, "A^B=C=D" gives three groups, each checked against 64 characters,
  // while a fourth group fails before it is checked. An empty name is one empty group and passes.
  std::size_t groups = 0;
  for (;;) {
    const auto end = name.find('=');
    if (++groups > 3) return "Name hat mehr als drei Komponentengruppen";
    if (auto broken = broken_text("Name", name.substr(0, end), max_lo_characters)) return broken;
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  // An empty date passes. Anything else must be eight digits, without judging month or day.
  if (!patient.patient_birth_date.empty() &&
      (patient.patient_birth_date.size() != 8 ||
       !std::all_of(patient.patient_birth_date.begin(), patient.patient_birth_date.end(),
                    [](char c) { return c >= '0' && c <= '9'; }))) {
    return "Geburtsdatum ist kein Datum JJJJMMTT";
  }
  return broken_text("Geschlecht", patient.patient_sex, max_cs_characters);
}

// Consumes queued PDVs until one answer is whole. The command fragments are joined until one
// marked last, then parsed into fields. When those fields announce a data set, data fragments are
// appended until one is marked last. If the queue runs out mid-answer it returns nothing, and the
// partial state waits for the next call.
Result<std::optional<FindAnswer>> FindAnswerAssembler::next() {
  while (!pdvs_.empty()) {
    auto pdv = std::move(pdvs_.front());
    pdvs_.pop_front();
    // In the message control header, bit 0 marks a command fragment and bit 1 the last fragment of
    // its set.
    const bool is_command = (pdv.control & 0x01) != 0;
    const bool last = (pdv.control & 0x02) != 0;
    if (is_command) {
      if (command_done_) return fail("zwei Befehle ohne Datensatz dazwischen");
      // Sizes are checked before appending, so neither buffer grows past its limit.
      if (command_.size() + pdv.data.size() > max_find_command_set) {
        return fail(fmt::format("Befehl größer als {} KiB", max_find_command_set / 1024));
      }
      command_.insert(command_.end(), pdv.data.begin(), pdv.data.end());
      if (last) {
        command_done_ = true;
        auto fields = read_answer(command_);
        if (!fields) return fail(fields.error());
        answer_.fields = *fields;
      }
    } else {
      if (data_done_) return fail("zwei Datensätze zu einem Befehl");
      if (answer_.identifier.size() + pdv.data.size() > max_find_identifier) {
        return fail(fmt::format("Datensatz größer als {} MiB", max_find_identifier >> 20));
      }
      answer_.identifier.insert(answer_.identifier.end(), pdv.data.begin(), pdv.data.end());
      data_done_ = last;
    }
    // A command without a Data Set Type counts as announcing none, so the command completes the
    // answer on its own.
    const bool wants_data =
        answer_.fields.data_set_type.value_or(no_data_set_type) != no_data_set_type;
    if (command_done_ && (!wants_data || data_done_)) {
      // All four pieces of state are reset, so the next answer starts empty.
      FindAnswer done = std::move(answer_);
      answer_ = {};
      command_.clear();
      command_done_ = false;
      data_done_ = false;
      return done;
    }
  }
  return std::nullopt;
}

Result<FoundPatient> read_found_patient(ByteView identifier, WalkSyntax syntax) {
  auto values =
      walk_identifier(identifier, syntax,
                      {specific_character_set, patient_name, patient_id, issuer_of_patient_id,
                       patient_birth_date, patient_sex, number_of_patient_related_studies});
  if (!values) return fail(values.error());
  Identifier found(std::move(*values));
  // The name is decoded with name()'s delimiters. refusal is left empty for the caller to fill.
  return FoundPatient{.patient_id = found.text(patient_id),
                      .issuer_of_patient_id = found.text(issuer_of_patient_id),
                      .patient_name = found.name(patient_name),
                      .patient_birth_date = found.text(patient_birth_date),
                      .patient_sex = found.text(patient_sex),
                      .studies = found.integer(number_of_patient_related_studies),
                      .refusal = std::nullopt};
}

Result<FoundStudy> read_found_study(ByteView identifier, WalkSyntax syntax) {
  auto values =
      walk_identifier(identifier, syntax,
                      {specific_character_set, study_date, study_description, patient_name,
                       patient_id, issuer_of_patient_id, patient_birth_date});
  if (!values) return fail(values.error());
  Identifier found(std::move(*values));
  // A study is shown, not matched against: its texts are held to their VRs' lengths
  // rather than the answer left out.
  return FoundStudy{
      .patient_id = capped(found.text(patient_id), max_lo_characters),
      .issuer_of_patient_id = capped(found.text(issuer_of_patient_id), max_lo_characters),
      .patient_name = capped(found.name(patient_name), max_pn_characters),
      .patient_birth_date = capped(found.text(patient_birth_date), max_da_characters),
      .study_date = capped(found.text(study_date), max_da_characters),
      .study_description = capped(found.text(study_description), max_lo_characters),
      .patients = {}};
}

}  // namespace dederu::dicom
