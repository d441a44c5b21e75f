#pragma once
// The main dialog's pictures for the screenshot tool: every layout in each state a user meets.
// UI thread.
#include <string>
#include <vector>

class CKrConfigInfo;
class CKrResource;

namespace krshots {

// "main-<layout>-<state>": layouts small, standard, advanced; states searching, ready,
// updating, complete, error, connect.
std::vector<std::string> MainDialogShotNames();
// Draws the picture of that name with the configuration and the texts given (in the language
// the resource service was made for) into path; false when there is no such picture or it
// cannot be drawn.
bool RenderMainDialog(const std::string& name, CKrConfigInfo& config, CKrResource& resource,
                      const std::string& path);

// "main-advanced-details" (the advanced layout with a simulated player's details) and
// "fw-version-player" (the version details of that player and of the sample firmware files,
// which are written into the current directory).
std::vector<std::string> DetailShotNames();
bool RenderDetailShot(const std::string& name, CKrConfigInfo& config, CKrResource& resource,
                      const std::string& path);

}  // namespace krshots
