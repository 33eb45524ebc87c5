#include "app/vexa_account.h"

#include "app/files.h"
#include "base/atomic_write.h"

namespace corvane {

std::expected<void, base::IoError> AccountStore::clear() {
  account->lock()->reset();
  if (auto r = remove_file(base::json_tmp_path(path)); !r) return r;
  return remove_file(path);
}

CommandResult vexa_account(AccountStore&) { return unavailable("vexa_account"); }
CommandResult vexa_sign_in(std::string, AccountStore&) { return unavailable("vexa_sign_in"); }

}  // namespace corvane
