// update.js: the launcher's update card.
(() => {
  'use strict';

  window.Update = {
    draw(update) {},
  };
})();
