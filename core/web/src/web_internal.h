#pragma once
// What the web's own files share.
namespace qv_web {

// The web block's "Security" is on: plain HTTP is redirected or refused.
bool https_only();

}  // namespace qv_web
