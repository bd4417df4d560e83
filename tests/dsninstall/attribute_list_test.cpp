// Splitting the attribute text into the installer's list form, in the fixed
// working area.
#include <gtest/gtest.h>

#include <string>

#include "dsninstall/attribute_list.h"

namespace {

struct SplitCase {
  const char *text;
  // The list as the installer receives it, NULs shown as "|"; empty when refused.
  std::string list;
};

std::string shownList(const AttributeList &list) {
  std::string shown;
  const char *entry = list.list();
  while (*entry != '\0') {
    shown += entry;
    shown += '|';
    entry += std::char_traits<char>::length(entry) + 1;
  }
  return shown;
}

TEST(AttributeList, SplitsKeysInOrderOrRefuses) {
  const SplitCase cases[] = {
      {"DSN=korvex DBQ=/srv/data/korvex.mdb UID=admin PWD=secret",
       "DSN=korvex|DBQ=/srv/data/korvex.mdb|UID=admin|PWD=secret|"},
      {"DSN=korvex;DBQ=/srv/k.mdb;UID=;PWD=", "DSN=korvex|DBQ=/srv/k.mdb|UID=|PWD=|"},
      // Values may hold blanks: only the character in front of the next key separates.
      {"DSN=my data DBQ=/srv/my files/k.mdb UID=a b PWD=c d",
       "DSN=my data|DBQ=/srv/my files/k.mdb|UID=a b|PWD=c d|"},
      // Text in front of "DSN=" is not part of the list.
      {"setup: DSN=k DBQ=d UID=u PWD=p", "DSN=k|DBQ=d|UID=u|PWD=p|"},
      {"DSN=k DBQ=d UID=u PWD=p UID=x", "DSN=k|DBQ=d|UID=u|PWD=p UID=x|"},
      {"DBQ=d DSN=k UID=u PWD=p", ""},
      {"DSN=k UID=u DBQ=d PWD=p", ""},
      {"DSN=k DBQ=d PWD=p UID=u", ""},
      {"DSN=k DBQ=d UID=u", ""},
      {"DBQ=d UID=u PWD=p", ""},
      {"dsn=k dbq=d uid=u pwd=p", ""},
      // A key right behind the previous one leaves no character to separate them.
      {"DSN=DBQ=d UID=u PWD=p", ""},
      {"", ""},
  };
  for (const SplitCase &c : cases) {
    AttributeList list;
    bool split = splitAttributes(c.text, list);
    EXPECT_EQ(split, !c.list.empty()) << c.text;
    if (split) {
      EXPECT_EQ(shownList(list), c.list) << c.text;
    }
  }
}

TEST(AttributeList, ListEndsWithAnEmptyEntryAndValuesAreReachable) {
  AttributeList list;
  ASSERT_TRUE(splitAttributes("DSN=k DBQ=/d.mdb UID=u PWD=p", list));
  std::string raw(list.list(), sizeof "DSN=k DBQ=/d.mdb UID=u PWD=p" + 1);
  EXPECT_EQ(raw, std::string("DSN=k\0DBQ=/d.mdb\0UID=u\0PWD=p\0\0", 30));
  EXPECT_EQ(list.value(AttributeKey::dsn), "k");
  EXPECT_EQ(list.value(AttributeKey::dbq), "/d.mdb");
  EXPECT_EQ(list.entry(AttributeKey::pwd), "PWD=p");
}

TEST(AttributeList, NullTextIsRefused) {
  AttributeList list;
  EXPECT_FALSE(splitAttributes(nullptr, list));
}

// The text and the two NULs that end the list must fit the 2000-byte working area.
TEST(AttributeList, TextMustFitTheWorkingArea) {
  const std::string head = "DSN=k DBQ=d UID=u PWD=";
  for (size_t length : {1997, 1998, 1999, 2000, 100000}) {
    std::string text = head + std::string(length - head.size(), 'p');
    AttributeList list;
    bool split = splitAttributes(text.c_str(), list);
    EXPECT_EQ(split, length <= 1998) << length;
    if (split) {
      EXPECT_EQ(list.value(AttributeKey::pwd).size(), length - head.size());
    }
  }
}

} // namespace
