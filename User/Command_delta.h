// Delta kinematics and move segmentation.
#pragma once

void Delta_Init();
