// Delta kinematics. (Placeholder until the kinematics land.)
#include "Command_delta.h"

void Delta_Init() {}
