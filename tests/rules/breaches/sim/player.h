#pragma once
// The simulated player's headers take the attribute as app/'s do.
class Player {
public:
    int Load();
    [[nodiscard]] int Save();
};
