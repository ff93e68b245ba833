-- Entry script of Star Hopper.
function start()
  load_level("data/levels/level1.txt")
end
