#include "lib/json_text.hpp"
#include "quarfile/quarfile.hpp"

#include <array>
#include <variant>

namespace quarfile {

namespace {

using Writer = lib::json::ObjectWriter;

std::string write(const Info& info, Writer::Style style) {
  Writer w(style);
  w.add("name", info.Name)
      .add("file_path", info.FilePath)
      .add("quar_path", info.QuarPath)
      .add("quar_info", info.QuarInfo)
      .add("size", info.Size)
      .add("perm", info.Perm)
      .add("uid", info.UID)
      .add("gid", info.GID)
      .add("user", info.User)
      .add("group", info.Group)
      .add("md5", info.Md5)
      .add("malware", info.Malware);
  return w.finish();
}

const char* kind_of(const lib::json::Value& value) {
  constexpr std::array<const char*, 5> k_kinds = {"null", "bool", "number", "number", "string"};
  return k_kinds.at(value.index());
}

// Stores `value` in `field` when the types agree; JSON null leaves the field as it is.
template <typename T>
lib::Status assign(T& field, const lib::json::Value& value, std::string_view key) {
  if (std::holds_alternative<std::nullptr_t>(value)) {
    return lib::Status::ok();
  }
  if (const T* typed = std::get_if<T>(&value)) {
    field = *typed;
    return lib::Status::ok();
  }
  const char* type = std::is_same_v<T, std::string> ? "string" : "int64";
  return lib::Error("json: cannot unmarshal " + std::string(kind_of(value)) + " into field Info." +
                    std::string(key) + " of type " + type);
}

}  // namespace

std::string encode_record(const Info& info) {
  return write(info, Writer::Style::indented);
}

std::string to_compact_json(const Info& info) {
  return write(info, Writer::Style::compact);
}

lib::Status decode_record(std::string_view text, Info& info) {
  auto object = lib::json::parse_object(text);
  if (!object) {
    return object.error();
  }
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &info.Name},          {"file_path", &info.FilePath},
      {"quar_path", &info.QuarPath}, {"quar_info", &info.QuarInfo},
      {"perm", &info.Perm},          {"user", &info.User},
      {"group", &info.Group},        {"md5", &info.Md5},
      {"malware", &info.Malware}};
  const std::pair<const char*, std::int64_t*> numbers[] = {
      {"size", &info.Size}, {"uid", &info.UID}, {"gid", &info.GID}};
  for (const auto& [key, field] : texts) {
    if (const auto* value = lib::json::find(*object, key)) {
      TRY(assign(*field, *value, key));
    }
  }
  for (const auto& [key, field] : numbers) {
    if (const auto* value = lib::json::find(*object, key)) {
      TRY(assign(*field, *value, key));
    }
  }
  return lib::Status::ok();
}

}  // namespace quarfile
