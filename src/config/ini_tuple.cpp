#include "config/ini_tuple.h"

#include <cstdio>
#include <string>

#include "config/ini_file.h"
#include "core/context.h"
#include "core/errors.h"
#include "core/general.h"
#include "core/replacement_file.h"
#include "core/system_paths.h"

namespace {

constexpr char kNoConfigFileField[] = "Argument of writeini must be a tuple containing a field named `_config_file'";
constexpr char kNoFileField[] =
    "Argument of writeini must be a tuple containing a tuple field named `_config_file' with a field `file'";
constexpr char kUnwritableValue[] = "writeini cannot store a value with a line end or a double quote";
constexpr char kCannotWrite[] = "writeini cannot write the file";

Value textValue(RequestContext &ctx, std::string_view text) {
  StringRef s = dupString(ctx, text.data(), static_cast<std::uint32_t>(text.size()));
  return stringValue(s.bytes, s.length);
}

// Stores `value` under `name` and hands it over to the tuple, releasing whatever the field held
// before. A name put twice therefore keeps the later value.
void putField(RequestContext &ctx, Tuple *tuple, std::string_view name, Value value) {
  Field *field = findOrAddField(ctx, tuple, internIdent(ctx, name));
  releaseValue(ctx, field->value);
  field->value = value;
}

Value configurationValue(RequestContext &ctx, const Configuration &config) {
  Value v;
  configurationAsTuple(ctx, config, newTupleValue(ctx, v));
  return v;
}

// Gives null both for a value that is not a tuple and for a missing field, so writeIni can look
// one level deeper without a type check of its own.
Field *namedField(RequestContext &ctx, const Value &tuple, const char *name) {
  if (tuple.type != ValueType::Tuple) return nullptr;
  return findField(tuple.tuple, internIdent(ctx, name));
}

std::string fieldName(RequestContext &ctx, const Field &field) {
  return std::string(identText(ctx, field.ident), identLength(ctx, field.ident));
}

// "name=value"; Strings are quoted, so they may not hold what ends a quote or a line.
void appendDefinition(RequestContext &ctx, std::string &text, const Field &field) {
  const Value &v = field.value;
  std::string name = fieldName(ctx, field);
  text += name + "=";
  if (v.type == ValueType::String) {
    // A String with null `bytes` is treated as empty text and comes out as name="".
    std::string_view value(v.bytes ? v.bytes : "", v.length);
    if (value.find_first_of("\"\r\n") != std::string_view::npos)
      fatalError(ctx, kUnwritableValue, Position{}, name.c_str());
    text += '"';
    text += value;
    text += '"';
  } else {
    text += Value2Char(ctx, v);
  }
  text += '\n';
}

// The file's text: plain options first, since a definition written after a
// section header would belong to that section when the file is read again.
std::string iniText(RequestContext &ctx, const Tuple *tuple) {
  Ident configFile = internIdent(ctx, "_config_file");
  std::string text;
  // Pass 0 writes the plain options and pass 1 the sections. Fields a=1, a tuple `dir` and b=2
  // come out as a=1, b=2, [dir]; a single pass would have put b into [dir].
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < tuple->count; ++i) {
      const Field &field = tuple->fields[i];
      // Fields with ident 0 are left out. So is `_config_file`, which is itself a tuple and would
      // otherwise be written as a section of that name.
      if (field.ident == 0 || field.ident == configFile) continue;
      bool section = field.value.type == ValueType::Tuple;
      if (section != (pass == 1)) continue;
      if (!section) {
        appendDefinition(ctx, text, field);
        continue;
      }
      text += '[';
      text += fieldName(ctx, field);
      text += "]\n";
      const Tuple *options = field.value.tuple;
      for (int j = 0; j < options->count; ++j)
        if (options->fields[j].ident != 0) appendDefinition(ctx, text, options->fields[j]);
    }
  }
  return text;
}

} // namespace

void configurationAsTuple(RequestContext &ctx, const Configuration &config, Tuple *tuple) {
  for (size_t i = 0; i < kOptionCount; ++i) {
    Option option = static_cast<Option>(i);
    const OptionValue &value = config[option];
    // An unset option adds no field, so a section's tuple holds just what the section set and
    // writing it back adds no further options.
    if (!value.set) continue;
    const OptionInfo &info = optionInfo(option);
    Value v;
    switch (info.type) {
    case OptionType::Text:
    case OptionType::IncludePath: v = textValue(ctx, value.text); break;
    case OptionType::Switch: v = booleanValue(value.number != 0); break;
    case OptionType::Number: v = integerValue(value.number); break;
    case OptionType::Isolation: v = textValue(ctx, isolationWord(value.number)); break;
    }
    putField(ctx, tuple, info.names[0], v);
  }
}

Value readIni(RequestContext &ctx, std::string_view path) {
  std::string directory = directoryOf(path);
  std::string globalDirectory = directoryOf(ctx.page.programPath);
  // Only the directory part of `path` matters. The file counts as the global one when that
  // directory equals the program's, letter case aside.
  bool global = equalsIgnoringCase(directory, globalDirectory);
  IniRead read = readIniFile(directory, global);
  if (read.error) fatalError(ctx, read.error->logText.c_str(), Position{}, nullptr);

  Value result;
  Tuple *tuple = newTupleValue(ctx, result);
  if (read.file) {
    const auto &sections = read.file->sections;
    // The common section comes first, so a file that was read must hold at least one section:
    // front() on an empty vector is undefined.
    configurationAsTuple(ctx, sections.front().config, tuple);
    for (size_t i = 1; i < sections.size(); ++i)
      putField(ctx, tuple, sections[i].name, configurationValue(ctx, sections[i].config));
  }
  Value info;
  Tuple *infoTuple = newTupleValue(ctx, info);
  // Without a file this field is null, and writeIni accepts only a String here. A page creating a
  // new file must set the path itself.
  putField(ctx, infoTuple, "file", read.file ? textValue(ctx, read.file->path) : nullValue());
  putField(ctx, infoTuple, "isglobalconfig", booleanValue(global));
  // The fields above show one file as written; `dirconf` shows what takes effect for `path` after
  // the global and directory files are merged.
  ConfigurationLoad pageConfig = loadConfigurationFiles(ctx.page.programPath, path);
  putField(ctx, infoTuple, "dirconf", configurationValue(ctx, pageConfig.config));
  putField(ctx, infoTuple, "globalconf", textValue(ctx, globalDirectory));
  // Put last, so that a section named `_config_file` is replaced by this description instead of
  // hiding it.
  putField(ctx, tuple, "_config_file", info);
  return result;
}

void writeIni(RequestContext &ctx, const Value &config) {
  Field *info = namedField(ctx, config, "_config_file");
  // The next lines use `info` and `file` unchecked, so they depend on fatalError not returning.
  if (!info) fatalError(ctx, kNoConfigFileField, Position{}, nullptr);
  Field *file = namedField(ctx, info->value, "file");
  if (!file || file->value.type != ValueType::String) fatalError(ctx, kNoFileField, Position{}, nullptr);

  std::string path(file->value.bytes ? file->value.bytes : "", file->value.length);
  // The text is finished before the replacement file is opened, so a value that cannot be stored
  // raises its error while nothing has been written.
  std::string text = iniText(ctx, config.tuple);
  // The old file stays whole until the new one is complete.
  ReplacementFile out(path);
  if (out) std::fwrite(text.data(), 1, text.size(), out.get());
  if (!out.commit()) fatalError(ctx, kCannotWrite, Position{}, path.c_str());
}
