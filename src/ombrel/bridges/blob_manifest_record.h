#pragma once
// The blob manifest record belongs to the artifact store, which keeps it.
#include "artifacts/artifact_blob_manifest.h"
