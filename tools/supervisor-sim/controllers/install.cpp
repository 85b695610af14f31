// Entry point of the controllers engine. Until the engine lands this accepts the scenario and
// time scale without acting on them.
#include "simulator.hpp"

namespace sim {

brevik::Result<void> installControllers(Simulator& /*sim*/) { return {}; }

}  // namespace sim
