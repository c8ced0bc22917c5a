; Long moves, each between two dwells, for tests/e2e/speed_test.cpp, which
; checks the nozzle's traced speed in the cruise of every move against its F
; (or against a carriage's maximum feed rate where that binds).
G28
G4 P500
G1 Z20 F6000 ; Z: down 208 mm at 100 mm/s
G4 P300
G1 X-60 Y0 F9000 ; travel to the start of the centre line
G4 P300
G1 X60 Y0 F3000 ; centre, along X
G4 P300
G1 X-60 Y0 E4 F1800 ; centre, back along X, extruding
G4 P300
G1 X-50 Y-90 F9000 ; travel towards the edge between the X and Y towers
G4 P300
G1 X50 Y-90 F6000 ; edge, between the X and Y towers
G4 P300
G1 X-50 Y90 F9000 ; diagonal across the bed
G4 P300
G1 X50 Y90 F6000 ; edge, in front of the Z tower
G4 P300
G1 X0 Y0 F9000 ; back to the centre
G4 P300
G1 X-78 Y-45 F4800 ; radial, out towards the X tower
G4 P300
G1 X78 Y45 F9000 ; radial, through the centre to the other side
G4 P300
G1 Z170 F1200 ; Z: up 150 mm at 20 mm/s
G4 P300
G1 Z20 F30000 ; Z: down at 500 mm/s, which the carriages' 400 mm/s cap
G4 P300
G1 E44 F2400 ; extruder only, 40 mm at 40 mm/s
G4 P300
G1 E14 F1800 ; extruder only, back 30 mm at 30 mm/s
G4 P300
G1 X40 Y0 F9000 ; to the start of the arcs
G4 P300
G2 X-40 Y0 I-40 J0 F3600 ; arc: half circle, clockwise, radius 40
G4 P300
G3 I40 J0 F6000 ; arc: full circle, counter-clockwise
G4 P300
