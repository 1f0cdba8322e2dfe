// The page's side of the language: the choice at start from local storage
// and the browser, storing a change, and the page's lang attribute.
import { chooseLanguage, initLanguage, type LangCode } from "./core/i18n.js";
import { PREF, readPref, writePref } from "./core/prefs.js";

export function startLanguage(): LangCode {
  const code = chooseLanguage(readPref(PREF.lang), navigator.languages?.length ? navigator.languages : navigator.language);
  initLanguage(code, {
    store: (next) => writePref(PREF.lang, next),
    setPageLanguage: (locale) => document.documentElement.setAttribute("lang", locale),
  });
  return code;
}
