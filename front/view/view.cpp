// Equality of whole pictures: publication drops a view equal to the last one sent, whatever its
// number.
#include "front/view/view.h"

namespace front {

bool operator==(const View& a, const View& b) {
  return a.screen == b.screen && a.version == b.version && a.world == b.world && a.tabs == b.tabs &&
         a.button == b.button && a.line == b.line && a.console == b.console && a.news == b.news &&
         a.notice == b.notice && a.nick == b.nick && a.menu == b.menu && a.form == b.form &&
         a.confirm == b.confirm && a.dialog == b.dialog && a.bot == b.bot && a.still == b.still &&
         a.settings == b.settings && a.crash == b.crash && a.update == b.update &&
         a.link_unopened == b.link_unopened;
}

}  // namespace front
