// The locale a page asks for through its global variable `lang` (a locale
// name such as "de_DE.ISO-8859-1"). Case conversion and date formatting
// switch one category of the C library's locale to it for the length of one
// operation and then switch back; numbers are always written in the C
// locale.
#pragma once

#include <string>

struct RequestContext;

struct LocaleChange {
  const char *previous; // the category's locale before (a pool copy); null when unknown
  const char *current;  // the locale now in force; null when `lang` is no String or the system refused it
};

// Keeps a copy of the category's locale name and, when gl.lang is a String,
// sets the category to it.
LocaleChange localeFromLang(RequestContext &ctx, int category);
// Sets the category back to `previous` when it differs.
void restoreLocale(int category, const char *previous);

// localeFromLang for the lifetime of the object; the locale is restored
// also when a fatal error unwinds through it (the name it goes back to is
// kept here, not in the request's memory).
class LangLocale {
public:
  LangLocale(RequestContext &ctx, int category);
  ~LangLocale() { restoreLocale(category_, hasPrevious_ ? previous_.c_str() : nullptr); }
  LangLocale(const LangLocale &) = delete;
  LangLocale &operator=(const LangLocale &) = delete;
  // gl.lang named a locale the system has.
  bool switched() const { return switched_; }

private:
  int category_;
  std::string previous_;
  bool hasPrevious_ = false;
  bool switched_ = false;
};
