/*
 * Turns the JSON text of an update manifest into an UpdateManifest for one platform, stopping at
 * the first problem found. The two helpers look up a member and hand back either its text or a
 * complete error, which parse_manifest passes on through plain fail so that the prefix added by
 * invalid appears once. The signature is carried along as text and is not decoded here.
 */
#include "updater/manifest.hpp"

#include "core/json.hpp"

namespace veltra::updater {

namespace {

std::unexpected<std::string> invalid(const std::string& why) {
  return fail("invalid update manifest: " + why);
}

// A member that must be a string.
Result<std::string> required_string(const Json& object, const std::string& key,
                                    const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) return invalid(where + "`" + key + "` is missing");
  if (!it->is_string()) return invalid(where + "`" + key + "` is not a string");
  return it->get<std::string>();
}

// A member that may be absent or null, and is otherwise a string.
Result<std::optional<std::string>> optional_string(const Json& object, const std::string& key) {
  auto it = object.find(key);
  // Absent and null both give an empty optional; an empty string still counts as present.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid("`" + key + "` is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<UpdateManifest> parse_manifest(std::string_view text, std::string_view platform) {
  // The last argument turns exceptions off: malformed text yields a discarded value, tested on the
  // next line.
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded()) return invalid("not valid JSON");
  if (!document.is_object()) return invalid("not a JSON object");

  UpdateManifest manifest;
  auto version = required_string(document, "version", "");
  if (!version) return fail(version.error());
  auto parsed = parse_semver(*version);
  // The text from parse_semver has no manifest prefix yet, so this error goes through invalid,
  // unlike the one above.
  if (!parsed) return invalid("`version` is " + parsed.error());
  manifest.version = *parsed;
  manifest.version_text = *version;

  auto notes = optional_string(document, "notes");
  if (!notes) return fail(notes.error());
  manifest.notes = *notes;
  auto pub_date = optional_string(document, "pub_date");
  if (!pub_date) return fail(pub_date.error());
  manifest.pub_date = *pub_date;

  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) {
    return invalid("`platforms` is missing or not an object");
  }
  const std::string name(platform);
  // Entries of other platforms are not examined, so a malformed one does not fail this lookup.
  auto entry = platforms->find(name);
  if (entry == platforms->end()) return invalid("no entry for platform " + name);
  if (!entry->is_object()) return invalid("the entry for platform " + name + " is not an object");
  const std::string where = "platform " + name + ": ";
  auto url = required_string(*entry, "url", where);
  if (!url) return fail(url.error());
  if (!url->starts_with("https://")) return invalid(where + "`url` is not an https URL");
  auto signature = required_string(*entry, "signature", where);
  if (!signature) return fail(signature.error());
  manifest.url = *url;
  manifest.signature = *signature;
  return manifest;
}

}  // namespace veltra::updater
