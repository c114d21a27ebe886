// bg.js: the living background behind every screen: the poster's sky and clouds, the video.
(() => {
  'use strict';

  window.Bg = {
    draw(world, still) {},
  };
})();
