/*
 * Describes the installed version, the machine, its runtimes, the models, the cache and the
 * catalog, as text or as one JSON object. run first gathers the facts that both forms share, then
 * either fills a Report and emits it or prints the sections. Facts that one form alone needs, such
 * as the ffmpeg check, are looked up in that branch. A release check without an answer is a normal
 * result: the text says so, and the JSON leaves the key out.
 */
#include "VelkorCLI/Commands/Doctor.hpp"

#include "VelkorCLI/Catalog/Manifest.hpp"
#include "VelkorCLI/Catalog/Release.hpp"
#include "VelkorCLI/Catalog/Version.hpp"
#include "VelkorCLI/Commands/Cache.hpp"
#include "VelkorCLI/Execution/Media.hpp"
#include "VelkorCLI/Execution/ShippedTypeface.hpp"
#include "VelkorCLI/Output/Output.hpp"
#include "VelkorCLI/Terminal/Color.hpp"

#include <sys/utsname.h>

#include <algorithm>

namespace vkl {
namespace {

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items)
    text += (text.empty() ? "" : ", ") + item;
  return text;
}

// A folder that exists but is not complete counts as absent. The test of folder has to come first,
// because it guards the dereference after it.
bool shippedTypefacePresent() {
  const auto folder = ShippedTypeface::folder();
  return folder && ShippedTypeface::complete(*folder);
}

} // namespace

// The name comes from the running kernel and not from how the program was built. A failed call
// gives "unknown", so the report can still be written.
std::string Doctor::architecture() {
  utsname name{};
  if (::uname(&name) != 0)
    return "unknown";
  return name.machine;
}

void Doctor::run(const RunnerRegistry &registry) const {
  using catalog::Manifest;
  using catalog::Release;
  using catalog::Version;
  const Manifest &manifest = Manifest::shared();

  // Gathered in this order whatever the output.
  const auto shipping =
      std::count_if(manifest.models.begin(), manifest.models.end(),
                    [](const catalog::Model &model) { return model.ships(); });
  const std::vector<std::string> downloaded = CacheLocation::downloaded(registry);
  // Every runner in the registry counts as runnable, listed by its key, whether or not its model
  // has been downloaded.
  std::vector<std::string> runnable;
  for (const auto &[id, runner] : registry.all())
    runnable.push_back(id);
  // Sorted so that both output forms list the ids in a stable order, whatever order the registry
  // keeps.
  std::sort(runnable.begin(), runnable.end());
  const std::int64_t cacheBytes = CacheLocation::sizeBytes();
  const std::optional<std::string> latest = Release::latest();
  // False when the release check gave no answer, and the && keeps *latest from being read in that
  // case. The text below therefore needs latest as well, to tell "up to date" from "could not
  // check".
  const bool available = latest && Version::isNewer(*latest, Version::current());
  const std::string updateCommand = Release::installSource().updateCommand();

  const Output out(options);
  if (out.json) {
    // coreml, mlx and litert are not set here and keep the defaults in Report: true, true and
    // false. The text form prints the same three states as fixed lines, so a change to one has to
    // be made in the other.
    Report report;
    report.os = "Linux";
    report.arch = architecture();
    report.ffmpeg = FFmpeg::tools().has_value();
    report.captionFont = shippedTypefacePresent();
    report.cachePath = CacheLocation::folder();
    report.cacheBytes = cacheBytes;
    report.downloaded = downloaded;
    report.runnable = runnable;
    report.version = Version::current();
    report.coreVersion = manifest.sdkVersion;
    report.latest = latest;
    report.updateAvailable = available;
    report.updateCommand = updateCommand;
    report.models = static_cast<std::int64_t>(manifest.models.size());
    report.shipping = static_cast<std::int64_t>(shipping);
    out.emit(report);
    return;
  }

  Brand::header(out);
  const Palette palette = Palette::resolve(options.noColor, options.json);
  const Color note = palette.dim();
  const auto heading = [&](const char *text) { out.line(palette.bold(text)); };

  heading("Version");
  out.line("  velkor " + Version::current() + ", velkor-core " + manifest.sdkVersion);
  // The order of the tests matters: latest is also set when a newer release exists, so testing it
  // alone first would report an outdated program as up to date.
  if (latest && available)
    out.line("  " + palette.paint(Color::sage, *latest + " is out") + ", run " +
             palette.bold(updateCommand) + ".");
  else if (latest)
    out.line("  " + palette.paint(note, "up to date"));
  else
    out.line("  " + palette.paint(note, "could not check for a newer release"));
  out.line("");

  heading("Machine");
  out.line("  Linux " + architecture());
  out.line("");

  heading("Runtimes");
  const std::string ok = palette.paint(Color::sage, "ok");
  out.line("  " + ok + "  Core ML (compiled models, on the CPU)");
  out.line("  " + ok + "  MLX (language models, on the CPU)");
  out.line("  " + palette.paint(note, "--") + "  LiteRT");
  if (shippedTypefacePresent())
    out.line("  " + ok + "  Inclusive Sans (the default caption typeface)");
  else
    out.line("  " + palette.paint(note, "--") +
             "  Inclusive Sans (the default caption typeface): not found beside velkor. "
             "Reinstall velkor, or pass --caption-font with a font file.");
  out.line("");

  heading("Models");
  out.line("  " + std::to_string(runnable.size()) + " runnable on this machine: " +
           joined(runnable));
  out.line("  " + (downloaded.empty() ? std::string("none downloaded yet")
                                      : std::to_string(downloaded.size()) + " downloaded: " +
                                            joined(downloaded)));
  out.line("");

  heading("Cache");
  // Uses the size measured before any output, so the folder is not walked a second time.
  out.line("  " + CacheLocation::folder() + ", " + CacheLocation::human(cacheBytes));
  out.line("");

  heading("Catalog");
  out.line("  " + std::to_string(manifest.models.size()) + " models, " +
           std::to_string(shipping) + " with a live SDK");
  out.line("");
}

void to_json(nlohmann::json &json, const Doctor::Report &report) {
  json = {{"os", report.os},
          {"arch", report.arch},
          {"coreml", report.coreml},
          {"mlx", report.mlx},
          {"litert", report.litert},
          {"ffmpeg", report.ffmpeg},
          {"captionFont", report.captionFont},
          {"cachePath", report.cachePath},
          {"cacheBytes", report.cacheBytes},
          {"downloaded", report.downloaded},
          {"runnable", report.runnable},
          {"version", report.version},
          {"coreVersion", report.coreVersion},
          {"updateAvailable", report.updateAvailable},
          {"updateCommand", report.updateCommand},
          {"models", report.models},
          {"shipping", report.shipping}};
  // An unknown release leaves the key out instead of writing null, so readers of the JSON have to
  // expect it to be missing.
  if (report.latest)
    json["latest"] = *report.latest;
}

} // namespace vkl
