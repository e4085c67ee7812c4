#pragma once
// The id of the active user profile, which keeps several profiles' account
// sessions apart; the profile area resolves and holds it.
#include "user_profiles/active_profile_workspace.h"
