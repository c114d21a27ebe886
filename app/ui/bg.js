// bg.js: the living background behind every screen: the poster's sky and clouds, the video.
//
// The video is laid seamlessly: a plain looping video holds its last frame for a moment when it
// jumps back, so the file's media is appended lap after lap on one timeline and playback never
// seeks. Every failure here is silent and leaves the poster alone on screen.
(() => {
  'use strict';

  const HASH = /^[0-9a-f]{64}$/;
  const TYPE = 'video/mp4; codecs="avc1.640028"';
  const valid = (hash) => typeof hash === 'string' && HASH.test(hash);

  const video = document.getElementById('bg-video');
  const layer = document.getElementById('clouds');
  const win = document.getElementById('win');
  const posterPicture = document.getElementById('poster');
  const motion = window.matchMedia('(prefers-reduced-motion: reduce)');

  let held = false;
  let loopShown = null;
  let skyShown = null;
  let clouds = [];
  let address = null;
  let loopTurn = 0;
  let skyTurn = 0;
  let upkeep = null;

  const standing = () => held || motion.matches || document.hidden;

  function apply() {
    const still = standing();
    for (const cloud of clouds) {
      if (still) cloud.animation.pause();
      else cloud.animation.play();
    }
    drift(still);
    if (address === null) return;
    if (still) {
      video.pause();
    } else {
      const playing = video.play();
      if (playing) playing.catch(() => {});
    }
  }

  // --- the loop ---------------------------------------------------------------------------

  function dropLoop() {
    if (upkeep) upkeep.abort();
    upkeep = null;
    video.pause();
    video.classList.remove('is-on');
    video.removeAttribute('src');
    video.loop = false;
    video.load();
    if (address !== null) URL.revokeObjectURL(address);
    address = null;
  }

  function setSource(url, looping) {
    address = url;
    video.loop = looping;
    video.src = url;
  }

  function plainRepeat(bytes) {
    setSource(URL.createObjectURL(new Blob([bytes], {type: 'video/mp4'})), true);
    apply();
  }

  // The file's start (everything before the first `moof`) and its media (from there to the end
  // of the last `mdat` after it), or null when the boxes cannot be walked or a part is missing.
  function split(bytes) {
    const data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let at = 0;
    let start = -1;
    let end = -1;
    while (at + 8 <= bytes.length) {
      let size = data.getUint32(at);
      if (size === 0) size = bytes.length - at;
      else if (size < 8) return null;
      const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
      if (type === 'moof' && start < 0) start = at;
      if (type === 'mdat' && start >= 0) end = Math.min(at + size, bytes.length);
      at += size;
    }
    if (start <= 0 || end < 0) return null;
    return {head: bytes.subarray(0, start), media: bytes.subarray(start, end)};
  }

  function seamless(bytes, parts, turn) {
    const Source = window.MediaSource;
    if (typeof Source !== 'function' || !Source.isTypeSupported(TYPE)) {
      plainRepeat(bytes);
      return;
    }
    const source = new Source();
    const ending = new AbortController();
    upkeep = ending;
    const signal = ending.signal;
    setSource(URL.createObjectURL(source), false);

    const fallBack = () => {
      if (turn !== loopTurn) return;
      dropLoop();
      plainRepeat(bytes);
    };

    source.addEventListener('sourceopen', () => {
      if (turn !== loopTurn) return;
      let buffer;
      try {
        buffer = source.addSourceBuffer(TYPE);
      } catch {
        fallBack();
        return;
      }
      const jobs = [];
      let lap = 0;
      let laps = 0;
      const next = () => {
        if (buffer.updating || jobs.length === 0) return;
        try {
          jobs.shift()();
        } catch {
          fallBack();
        }
      };
      const appendLap = (offset) => () => {
        buffer.timestampOffset = offset;
        buffer.appendBuffer(parts.media);
      };
      const tend = () => {
        if (turn !== loopTurn || lap === 0 || buffer.updating || jobs.length > 0) return;
        const ranges = buffer.buffered;
        if (ranges.length === 0) return;
        const now = video.currentTime;
        const first = ranges.start(0);
        if (ranges.end(ranges.length - 1) - now < 1.5 * lap) {
          // Laps abut: lap n starts at (n - 1) lap lengths, so the timeline has no gap.
          jobs.push(appendLap(laps * lap));
          laps += 1;
          next();
        } else if (now - first > 2 * lap) {
          const upTo = now - lap;
          jobs.push(() => buffer.remove(first, upTo));
          next();
        }
      };
      buffer.addEventListener('updateend', () => {
        if (turn !== loopTurn) return;
        if (lap === 0 && buffer.buffered.length > 0) {
          // The span of the first range, not its end: a fragment that starts a little after
          // zero would otherwise leave that gap before every later lap.
          lap = buffer.buffered.end(0) - buffer.buffered.start(0);
          apply();
        }
        next();
        tend();
      }, {signal});
      buffer.addEventListener('error', fallBack, {signal});
      video.addEventListener('timeupdate', tend, {signal});
      const timer = setInterval(tend, 1000);
      signal.addEventListener('abort', () => clearInterval(timer));

      jobs.push(() => buffer.appendBuffer(parts.head));
      jobs.push(appendLap(0));
      laps = 1;
      next();
    }, {signal, once: true});
  }

  function loop(hash) {
    if (hash === loopShown) return;
    loopShown = hash;
    loopTurn += 1;
    const turn = loopTurn;
    dropLoop();
    if (!valid(hash)) return;
    fetch(window.shell.address(hash, 'art'))
        .then((answer) => (answer.ok ? answer.arrayBuffer() : null))
        .then((buffer) => {
          if (buffer === null || turn !== loopTurn) return;
          const bytes = new Uint8Array(buffer);
          const parts = split(bytes);
          if (parts) seamless(bytes, parts, turn);
          else plainRepeat(bytes);
        })
        .catch(() => {});
  }

  video.addEventListener('playing', () => {
    if (address !== null) video.classList.add('is-on');
  });

  // --- the sky ----------------------------------------------------------------------------

  // The clouds are moved by one timer, all at once, twice a second, not by the engine on every
  // frame. The nearest cloud drifts about 11 px a second and the farthest under 3, so a few steps
  // a second read as the same slow drift; yet where the web view draws in software (no graphics
  // card, a remote desktop, a virtual machine) every frame repaints the scene under the shading
  // and glass and costs tens of milliseconds of processor time, which at 60 frames a second kept
  // several cores busy while the launcher only waited. Each cloud keeps an animation without
  // keyframes as its clock: it pauses, resumes and is cancelled with the sky, and its progress
  // places the picture on whole pixels, so a step that moves nothing draws nothing.
  const STEP_MS = 500;
  let drifting = null;

  function place() {
    for (const cloud of clouds) {
      const progress = cloud.animation.effect.getComputedTiming().progress;
      if (progress === null || progress === undefined) {
        cloud.picture.style.removeProperty('transform');
      } else {
        const x = Math.round(cloud.from + (cloud.to - cloud.from) * progress);
        const transform = `translateX(${x}px)`;
        if (cloud.picture.style.transform !== transform) cloud.picture.style.transform = transform;
      }
    }
  }

  function drift(still) {
    place();
    if (still || clouds.length === 0) {
      if (drifting !== null) clearInterval(drifting);
      drifting = null;
    } else if (drifting === null) {
      drifting = setInterval(place, STEP_MS);
    }
  }

  function dropSky() {
    for (const cloud of clouds) cloud.animation.cancel();
    drift(true);
    clouds = [];
    layer.replaceChildren();
    layer.style.removeProperty('-webkit-mask-image');
    layer.style.removeProperty('mask-image');
    layer.style.removeProperty('--band');
    layer.classList.remove('has-sky');
  }

  // The layer is cut to the band of the scene in which its mask lets clouds show: from the top
  // down to the mask's last row that is not wholly transparent (the lower part of a sky's mask
  // is). Its mask is still laid over the whole scene, and each cloud's top still counts in the
  // scene's height (bg.css, `--band`). Where the web view draws in software, the masked layer
  // costs in proportion to its area whenever it is drawn, so at every step of the clouds: cut,
  // the main and sign-in screens at rest without a video went from 5.9 and 10.9 % of one core
  // to 4.1 and 7.5 %. Until the band is known, or when the mask cannot be read, the layer fills
  // the scene.
  function band(address, turn) {
    const mask = new Image();
    mask.src = address;
    mask.decode().then(() => {
      if (turn !== skyTurn) return;
      const width = mask.naturalWidth;
      const height = mask.naturalHeight;
      if (!width || !height) return;
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext('2d', {willReadFrequently: true});
      context.drawImage(mask, 0, 0);
      const pixels = context.getImageData(0, 0, width, height).data;
      let rows = height;
      for (; rows > 1; rows -= 1) {
        let seen = false;
        for (let at = (rows - 1) * width * 4 + 3, end = rows * width * 4; at < end; at += 4) {
          if (pixels[at] !== 0) {
            seen = true;
            break;
          }
        }
        if (seen) break;
      }
      layer.style.setProperty('--band', String(rows / height));
    }).catch(() => {});
  }

  const number = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

  function lay(hash, about) {
    const folder = `sky/${hash}/`;
    const mask = `url("${folder}mask.png")`;
    band(`${folder}mask.png`, skyTurn);
    layer.style.setProperty('-webkit-mask-image', mask);
    layer.style.setProperty('mask-image', mask);
    layer.classList.add('has-sky');
    // The layer's own width, before the scene's scale.
    const width = parseFloat(getComputedStyle(layer).width) || 0;
    const units = window.CSS && CSS.supports('width', '1cqw');
    const size = (hundredths) => (units ? `${hundredths}cqw` : `${hundredths * width / 100}px`);
    for (const row of about.clouds) {
      if (!row || typeof row.src !== 'string') continue;
      const picture = document.createElement('img');
      picture.alt = '';
      picture.src = folder + row.src;
      picture.style.top = `calc(${number(row.top)}% / var(--band, 1))`;
      picture.style.width = size(number(row.width));
      layer.append(picture);
      const from = number(row.from) * width / 100;
      const to = number(row.to) * width / 100;
      const animation = picture.animate(
          [], {duration: number(row.period) * 1000, delay: number(row.delay) * 1000,
               easing: 'linear', iterations: Infinity});
      clouds.push({picture, animation, from, to});
    }
    apply();
  }

  function sky(poster) {
    if (poster === skyShown) return;
    skyShown = poster;
    skyTurn += 1;
    const turn = skyTurn;
    dropSky();
    if (!valid(poster)) return;
    fetch(`sky/${poster}/sky.json`)
        .then((answer) => (answer.ok ? answer.json() : null))
        .then((about) => {
          if (turn !== skyTurn || !about || !Array.isArray(about.clouds)) return;
          lay(poster, about);
        })
        .catch(() => {});
  }

  // --- the frosted copy -------------------------------------------------------------------

  // The glass panels that stand on the screens at rest (the news, the sign-in panel) show the
  // poster blurred behind them through this copy, made once per poster, rather than through a
  // live backdrop filter. A live one blurs anew at every frame the web view draws, and the video,
  // the clouds and a blinking caret make frames all the time: where the view draws in software
  // that doubled the cost of the screen at rest. What moves behind a panel is not seen through
  // it then, which under its 74 to 92 % shade hardly shows anyway. The copy is blurred at a
  // quarter of the poster's size and drawn back scaled up, so the three box passes below (radii
  // 4, 3, 3: a deviation of about 3.8 px there) stand for the panels' 15 px blur, with the
  // panels' saturation of 1.1.
  const FROST_SCALE = 4;
  const FROST_RADII = [4, 3, 3];
  const FROST_SATURATION = 1.1;
  let frostShown = null;
  let frostTurn = 0;
  let frostMade = -1;  // the turn whose copy is made or being made

  // One box pass along rows (step 1) or columns (step = width) of the channels, the edges held.
  function boxPass(data, width, height, radius, across) {
    const lines = across ? height : width;
    const length = across ? width : height;
    const step = across ? 4 : width * 4;
    const line = new Float32Array(length * 4);
    const span = 2 * radius + 1;
    for (let l = 0; l < lines; ++l) {
      const base = across ? l * width * 4 : l * 4;
      for (let i = 0; i < length; ++i) {
        for (let c = 0; c < 4; ++c) line[i * 4 + c] = data[base + i * step + c];
      }
      const at = (i) => Math.min(length - 1, Math.max(0, i)) * 4;
      for (let c = 0; c < 4; ++c) {
        let sum = 0;
        for (let i = -radius; i <= radius; ++i) sum += line[at(i) + c];
        for (let i = 0; i < length; ++i) {
          data[base + i * step + c] = sum / span;
          sum += line[at(i + radius + 1) + c] - line[at(i - radius) + c];
        }
      }
    }
  }

  // The saturation filter of the style sheets' `saturate()`, in place.
  function saturate(data, amount) {
    const s = amount;
    const m = [.213 + .787 * s, .715 - .715 * s, .072 - .072 * s,
               .213 - .213 * s, .715 + .285 * s, .072 - .072 * s,
               .213 - .213 * s, .715 - .715 * s, .072 + .928 * s];
    for (let i = 0; i < data.length; i += 4) {
      const r = data[i], g = data[i + 1], b = data[i + 2];
      data[i] = m[0] * r + m[1] * g + m[2] * b;
      data[i + 1] = m[3] * r + m[4] * g + m[5] * b;
      data[i + 2] = m[6] * r + m[7] * g + m[8] * b;
    }
  }

  function frosted(bitmap) {
    const width = Math.max(1, Math.round(bitmap.width / FROST_SCALE));
    const height = Math.max(1, Math.round(bitmap.height / FROST_SCALE));
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    context.imageSmoothingQuality = 'high';
    context.drawImage(bitmap, 0, 0, width, height);
    bitmap.close();
    const image = context.getImageData(0, 0, width, height);
    const data = new Float32Array(image.data);
    for (const radius of FROST_RADII) {
      boxPass(data, width, height, radius, true);
      boxPass(data, width, height, radius, false);
    }
    saturate(data, FROST_SATURATION);
    image.data.set(data);  // rounded and clamped to 0..255
    context.putImageData(image, 0, 0);
    // A data address: the page's policy lets pictures come from data, not from object addresses.
    return canvas.toDataURL('image/jpeg', .92);
  }

  // The copy is made from the poster picture the main screen shows once it has loaded, so the
  // picture is asked for once.
  function frostFromPoster() {
    const turn = frostTurn;
    if (frostMade === turn || !valid(frostShown) || !posterPicture.complete || posterPicture.naturalWidth === 0 ||
        posterPicture.getAttribute('src') !== window.shell.address(frostShown, 'art')) {
      return;
    }
    frostMade = turn;
    createImageBitmap(posterPicture)
        .then((bitmap) => (turn === frostTurn ? frosted(bitmap) : null))
        .then((address) => {
          if (address && turn === frostTurn) win.style.setProperty('--frost', `url("${address}")`);
        })
        .catch(() => {});
  }

  function frost(poster) {
    if (poster === frostShown) return;
    frostShown = poster;
    frostTurn += 1;
    win.style.removeProperty('--frost');
    frostFromPoster();
  }

  posterPicture.addEventListener('load', frostFromPoster);

  // --- the shading ------------------------------------------------------------------------

  // The shading's gradients (bg.css, `.shade`), drawn once into a picture of the window's
  // size that the sheet lays instead of them (`--shade`). The window has a fixed size, so the
  // picture is laid pixel for pixel; drawn by the same engine in the same order, it differs from
  // the gradients by a level of rounding here and there. It is made a while after the first view,
  // so that drawing and encoding it stay off the way of the first paint.
  const SHADE_WIDTH = 1280;
  const SHADE_HEIGHT = 800;
  const SHADE_AFTER_MS = 1000;
  let shadeAsked = false;

  const ink = (alpha) => `rgba(6, 7, 9, ${alpha})`;
  const black = (alpha) => `rgba(0, 0, 0, ${alpha})`;

  // Bottom to top, as the sheet's layers paint: a linear gradient from (x0, y0) to (x1, y1), or a
  // radial one about (x, y) with radii rx and ry; stops at their fractions.
  const SHADE = [
    {line: [0, 0, 0, SHADE_HEIGHT], stops: [[0, ink(.6)], [.13, ink(0)]]},
    {line: [0, SHADE_HEIGHT, 0, 0], stops: [[0, ink(.7)], [.32, ink(0)]]},
    {line: [0, 0, SHADE_WIDTH, 0], stops: [[0, ink(.55)], [.48, ink(0)]]},
    {ellipse: [0, SHADE_HEIGHT, 900, 620], stops: [[0, ink(.9)], [.42, ink(.6)], [1, ink(0)]]},
    {ellipse: [SHADE_WIDTH / 2, SHADE_HEIGHT / 2, .75 * SHADE_WIDTH, .8 * SHADE_HEIGHT],
     stops: [[0, black(0)], [.55, black(0)], [1, black(.55)]]},
  ];

  function bakeShade() {
    const canvas = document.createElement('canvas');
    canvas.width = SHADE_WIDTH;
    canvas.height = SHADE_HEIGHT;
    const context = canvas.getContext('2d');
    for (const layer of SHADE) {
      context.save();
      let gradient;
      if (layer.line) {
        gradient = context.createLinearGradient(...layer.line);
      } else {
        // An ellipse is a circle of radius rx squeezed vertically about its centre.
        const [x, y, rx, ry] = layer.ellipse;
        context.translate(x, y);
        context.scale(1, ry / rx);
        context.translate(-x, -y);
        gradient = context.createRadialGradient(x, y, 0, x, y, rx);
      }
      for (const [at, colour] of layer.stops) gradient.addColorStop(at, colour);
      context.fillStyle = gradient;
      // The whole window in the gradient's own coordinates.
      const inverse = context.getTransform().inverse();
      const from = inverse.transformPoint(new DOMPoint(0, 0));
      const to = inverse.transformPoint(new DOMPoint(SHADE_WIDTH, SHADE_HEIGHT));
      context.fillRect(from.x, from.y, to.x - from.x, to.y - from.y);
      context.restore();
    }
    // A data address: the page's policy lets pictures come from data, not from object addresses.
    const address = canvas.toDataURL('image/png');
    win.style.setProperty(
        '--shade', `url("${address}") 0 0 / ${SHADE_WIDTH}px ${SHADE_HEIGHT}px no-repeat`);
  }

  function shade() {
    if (shadeAsked) return;
    shadeAsked = true;
    setTimeout(() => {
      try {
        bakeShade();
      } catch {
        // The gradients stay.
      }
    }, SHADE_AFTER_MS);
  }

  motion.addEventListener('change', apply);
  document.addEventListener('visibilitychange', apply);

  window.Bg = {
    draw(view) {
      const world = view.world;
      held = view.still === true;
      shade();
      sky(world ? world.poster : null);
      frost(world ? world.poster : null);
      loop(world ? world.video : null);
      apply();
    },
  };
})();
