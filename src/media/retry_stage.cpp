#include "media/retry_stage.h"

#include "log/log.h"
#include "platform/env.h"

namespace qm::media::retry_stage {

namespace {
constexpr std::string_view kTarget = "media::retry_stage";
}  // namespace

std::optional<std::filesystem::path> staging_dir() {
  const auto roaming = platform::env().roaming_data_dir();
  if (!roaming) return std::nullopt;
  std::filesystem::path dir = *roaming / "com.vellomar.quillmere" / "retry_media";
  if (auto made = platform::make_private_dir(dir); !made) {
    log::warn(kTarget, "retry_stage: cannot create staging dir",
              {{"error", made.error().display()}, {"dir", dir.string()}});
    return std::nullopt;
  }
  return dir;
}

}  // namespace qm::media::retry_stage
