// The window tests' page: says it has loaded, and hands every "probe" event back unchanged.
shell.listen('probe', (payload) => { shell.invoke('got', {payload}); })
  .then(() => shell.invoke('loaded', {origin: location.origin, secure: window.isSecureContext,
                                     ownCaption: shell.ownCaption}));
