// The semantic relation store: claims read from documents, the relations between them and every
// document's state (current, superseded, conflicted), with its settings and the tests queries
// use. Its files live in src/facts/semantic_relations/.
#pragma once

#include "facts/semantic_relations/records.hpp"
#include "facts/semantic_relations/settings.hpp"
#include "facts/semantic_relations/store.hpp"
#include "facts/semantic_relations/text.hpp"
