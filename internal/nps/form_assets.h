// The static files every form page links to, with a version taken from each file's content at
// start-up: a changed file gets a new address, so no browser keeps using a cached copy of the
// old one against a newer page, and nobody has to remember to bump a number by hand.
#pragma once

#include <string>
#include <string_view>

namespace nps {

struct FormAssets {
  std::string FormCSS;  // "/static/nps/form.css?v=<version>"
  std::string FormJS;   // "/static/nps/form.js?v=<version>"
};

// The addresses of form.css and form.js under `static_dir` (web/static, served at /static).
// The version is 16 hex digits of a 64-bit FNV-1a hash of the file's bytes; a file that cannot
// be read gets the version "0" (its address then answers what the file server answers).
FormAssets LoadFormAssets(std::string_view static_dir);

// The version of `content`, as LoadFormAssets computes it.
std::string ContentVersion(std::string_view content);

}  // namespace nps
