-- The LÖVE side of bench/physics: the world of bench/physics_bench.cpp in
-- Box2D. 2,000 discs of radius 4 and mass 1 in an 800 x 600 box without
-- gravity, moving from a 50 x 40 grid at the same speeds, restitution 0.5,
-- the same per-step damping (0.99), stepped 600 times by 0.01 s.
local COLUMNS, ROWS, SPACING, RADIUS, SPEED = 50, 40, 15, 4, 40

function love.load(arg)
  local steps = tonumber(arg[1]) or 600
  love.physics.setMeter(1)
  local world = love.physics.newWorld(0, 0, true)
  local walls = love.physics.newBody(world, 0, 0, "static")
  for _, edge in ipairs({{0, 0, 800, 0}, {800, 0, 800, 600}, {800, 600, 0, 600}, {0, 600, 0, 0}}) do
    love.physics.newFixture(walls, love.physics.newEdgeShape(edge[1], edge[2], edge[3], edge[4]))
  end
  -- v' = v / (1 + dt c) per step: c for a factor of 0.99.
  local damping = (1 / 0.99 - 1) / 0.01
  local shape = love.physics.newCircleShape(RADIUS)
  for i = 0, COLUMNS * ROWS - 1 do
    local body = love.physics.newBody(world, 20 + SPACING * (i % COLUMNS), 20 + SPACING * math.floor(i / COLUMNS), "dynamic")
    local fixture = love.physics.newFixture(body, shape)
    fixture:setRestitution(0.5)
    body:setMass(1)
    body:setLinearDamping(damping)
    body:setAngularDamping(damping)
    body:setLinearVelocity(SPEED * math.sin(1.7 * i), SPEED * math.cos(2.3 * i))
  end
  local start = love.timer.getTime()
  for _ = 1, steps do world:update(0.01) end
  local seconds = love.timer.getTime() - start
  print(string.format("steps_per_second %.1f", steps / seconds))
  print(string.format("contacts %d", world:getContactCount()))
  love.event.quit()
end
