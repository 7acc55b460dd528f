/*
 * Builds the English catalogue from the texts table and picks a text's form for a localizer,
 * falling back to the Chinese key when there is none.
 */
#include "common/texts.h"

namespace common::texts {

zub::internal::Messages English() {
  zub::internal::Messages messages;
  for (const Text* text : All) messages.emplace(text->zh, text->en);
  return messages;
}

std::string In(const zub::internal::LocalizerPtr& localizer, const Text& text) {
  return localizer ? localizer->Sprintf(text.zh, {}) : text.Key();
}

}  // namespace common::texts
